#!/usr/bin/env python3
"""Tries scripts/check_layers.py on the tree and on small made-up trees, each breaking one rule.

Usage: check_layers_test.py [repository root]
"""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# Each case: its name, the list (top first), the files under server/src with what they include,
# the exit status expected and a text expected in the check's errors (or output for --upward).
CASES = [
    ("holds", "top/entry+\ntop\nlow\n", {"low/a.h": [], "top/b.h": ["low/a.h"], "top/entry/c.h": ["top/b.h"]}, 0, ""),
    ("above unmarked", "top/entry\nlow top\n", {"top/b.h": [], "top/entry/c.h": ["top/b.h"]}, 1,
     "top/entry stands above the line of top; only a module marked + in the list may"),
    ("below unmarked", "top\ntop/part\n", {"top/b.h": ["top/part/c.h"], "top/part/c.h": []}, 1,
     "top/part stands below the line of top; only a module marked - in the list may"),
    ("marked on its line", "top top/entry+\n", {"top/b.h": [], "top/entry/c.h": []}, 1,
     "top/entry is marked + but stands on the line of top"),
    ("a header stands under its folder", "low/one\nlow\n", {"low/a.h": ["low/one.h"], "low/one.h": []}, 1,
     "low/one stands above the line of low"),
    ("include upward", "top\nlow\n", {"low/a.h": ["top/b.h"], "top/b.h": []}, 1, "top is in a layer above low"),
    ("cycle", "one two\n", {"one/a.h": ["two/b.h"], "two/b.h": ["one/a.h"]}, 1, "include cycle: one -> two"),
    ("no layer", "top\n", {"top/a.h": [], "stray/b.h": []}, 1, "server/src/stray/b.h: its folder belongs to no layer"),
    ("upward count", "top top/entry+ low/part+\nlow\n",
     {"low/part/a.h": ["top/b.h"], "top/b.h": [], "top/entry/c.h": ["low/a.h", "top/b.h"], "low/a.h": []}, 0,
     "low/part/a.h -> top/b.h\n1 includes run"),
]


def make_tree(folder, layers, files):
    with open(os.path.join(folder, "CONVENTIONS.md"), "w", encoding="utf-8") as f:
        f.write("# Conventions\n\n```layers\n" + layers + "```\n")
    for path, includes in files.items():
        full = os.path.join(folder, "server/src", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write("#pragma once\n" + "".join(f'#include "{inc}"\n' for inc in includes))


def run(root, *args):
    run = subprocess.run([sys.executable, CHECK, root, *args], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main(args):
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(CHECK), ".."))
    failures = []
    code, text = run(root)
    if code != 0:
        failures.append(f"the tree itself fails the check: {text.strip()[:300]}")
    for name, layers, files, expected_code, expected in CASES:
        with tempfile.TemporaryDirectory() as folder:
            make_tree(folder, layers, files)
            code, text = run(folder, *(["--upward"] if name == "upward count" else []))
            if code != expected_code or expected not in text:
                failures.append(f"{name}: exit {code}, expected {expected_code} and \"{expected}\" in: {text.strip()[:300]}")
    for failure in failures:
        print(f"check_layers_test: {failure}", file=sys.stderr)
    print(f"{len(CASES) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
