#!/usr/bin/env python3
"""Checks that only the agent layer names an agent kind.

Every rule that differs by kind is a trait of the kind's description (provider/turn/dispatch.h);
the code above it reads the trait and never names a kind. Fails on `AgentKind::<Name>` (a name of
the enum in types/agent_kind.h), on `using enum AgentKind`, on another name for the enum
(`using K = types::AgentKind`, a typedef), through which its names would pass unseen, and on a
kind's text (types/agent_kind.cpp) compared as a string (`== "codex"`), in server/src outside
provider/, types/, settings/groups.cpp (the per-kind settings fields), the import readers
(each reads one tool's files, whose kind its conversations carry) and the usage readers' table
with the Antigravity reader (each reads one kind's account).
Usage: check_kinds.py [repository root]
"""
import os
import re
import sys

ALLOWED_FOLDERS = ("provider/", "types/")
ALLOWED_FILES = ("settings/groups.cpp", "import/claude.cpp", "import/antigravity.cpp", "import/read.cpp",
                 "import/codex.cpp", "import/opencode.cpp", "import/t3.cpp", "usage/antigravity.cpp",
                 "usage/readers.cpp")


def kind_names(src):
    text = open(os.path.join(src, "types", "agent_kind.h"), encoding="utf-8").read()
    body = re.search(r"enum\s+class\s+AgentKind\b[^{]*\{([^}]*)\}", text)
    if not body:
        sys.exit("check_kinds: types/agent_kind.h declares no enum class AgentKind")
    return [n.split("=")[0].strip() for n in body.group(1).split(",") if n.strip()]


def kind_texts(src):
    text = open(os.path.join(src, "types", "agent_kind.cpp"), encoding="utf-8").read()
    texts = re.findall(r'\{\s*"([^"\\]+)"\s*,\s*AgentKind\s*::', text)
    if not texts:
        sys.exit("check_kinds: types/agent_kind.cpp pairs no text with an AgentKind")
    return texts


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    src = os.path.join(root, "server", "src")
    names = kind_names(src)
    named = re.compile(r"\bAgentKind\s*::\s*(" + "|".join(map(re.escape, names)) + r")\b")
    using_enum = re.compile(r"\busing\s+enum\s+(?:[\w:]*::)?AgentKind\b")
    alias = re.compile(
        r"\busing\s+\w+\s*=\s*(?:const\s+)?(?:[\w:]*::)?AgentKind\b|\btypedef\s+(?:const\s+)?(?:[\w:]*::)?AgentKind\b")
    quoted = "|".join(re.escape('"' + t + '"') for t in kind_texts(src))
    compared = re.compile(r"(?:[=!]=|\bcompare\s*\()\s*(?:" + quoted + r")|(?:" + quoted + r")\s*[=!]=")
    faults = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel.startswith(ALLOWED_FOLDERS) or rel in ALLOWED_FILES:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, start=1):
                    if named.search(line) or using_enum.search(line) or alias.search(line) or compared.search(line):
                        faults.append(f"server/src/{rel}:{number}: {line.strip()}")
    if faults:
        print("check_kinds: a kind is named outside the agent layer; make it a trait of the kind's description:")
        for fault in faults:
            print("  " + fault)
        sys.exit(1)


if __name__ == "__main__":
    main()
