#!/usr/bin/env python3
"""Checks the #include graph against the layer order written in CONVENTIONS.md.

A module is a folder under server/src (the longest listed path that holds the file; files at the
root, such as result.h, form the base), or one header with its source when the list names it
without its extension. Fails when a module includes one of a higher layer, when
modules include each other in a cycle, when a header under `<module>/internal/` is included from
outside that module, when a folder belongs to no layer, and when a listed module stands off the
line of the listed folder that holds it without its mark (`+` after an entry module, which stands
above, `-` after one a lower layer includes, which stands below).
Usage: check_layers.py [repository root] [--upward]
With --upward it prints, instead, each include in server/src from a file whose top folder stands
on a lower line than the top folder of the included file, and their count.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(root):
    text = open(os.path.join(root, "CONVENTIONS.md"), encoding="utf-8").read()
    block = re.search(r"```layers\n(.*?)```", text, re.S)
    if not block:
        sys.exit("check_layers: CONVENTIONS.md has no ```layers block")
    layers = {}
    marks = {}
    # Written top first; the base (files at the root of src) is below everything.
    lines = [l.split("#")[0].split() for l in block.group(1).splitlines()]
    lines = [l for l in lines if l]
    for rank, names in enumerate(reversed(lines), start=1):
        for name in names:
            mark = name[-1] if name[-1] in "+-" else ""
            name = name.rstrip("+-")
            layers[name] = rank
            marks[name] = mark
    layers[""] = 0
    return layers, marks


def folder_of(name, layers):
    """The nearest listed folder above a listed name, or None for a top one."""
    folder = os.path.dirname(name)
    while folder != "":
        if folder in layers:
            return folder
        folder = os.path.dirname(folder)
    return None


def placement_problems(layers, marks):
    """Each listed module off its folder's line without the mark that says so, or marked and on it."""
    problems = []
    for name in sorted(layers):
        folder = folder_of(name, layers)
        if folder is None:
            if marks.get(name):
                problems.append(f"{name} is marked {marks[name]} but no listed folder holds it")
            continue
        side = "+" if layers[name] > layers[folder] else "-" if layers[name] < layers[folder] else ""
        if side == marks[name]:
            continue
        where = {"+": "above", "-": "below", "": "on"}
        if marks[name]:
            problems.append(f"{name} is marked {marks[name]} but stands {where[side]} the line of {folder}")
        else:
            problems.append(
                f"{name} stands {where[side]} the line of {folder}; only a module marked {side} in the list may")
    return problems


def top_folder(path, layers):
    """The top folder (or listed root header) of a path relative to src, '' for the base."""
    if "/" in path:
        return path.split("/")[0]
    stem = os.path.splitext(path)[0]
    return stem if stem in layers else ""


def upward(root, layers):
    top = os.path.join(root, "server/src")
    found = []
    for file in sources(top):
        rel = os.path.relpath(file, top)
        low = top_folder(rel, layers)
        for inc in INCLUDE.findall(open(file, encoding="utf-8", errors="replace").read()):
            if not os.path.exists(os.path.join(top, inc)):
                continue
            high = top_folder(inc, layers)
            if high != low and layers.get(high, 0) > layers.get(low, 0):
                found.append(f"{rel} -> {inc}")
    for line in found:
        print(line)
    print(f"{len(found)} includes run from a lower top folder up to a higher one")
    return 0


def module_of(path, layers):
    """The listed module holding a path relative to src ('' for the base), or None."""
    stem = os.path.splitext(path)[0]
    if stem in layers:
        return stem  # a header and its source listed on their own: records that low modules share
    folder = os.path.dirname(path)
    folder = folder.split("/internal")[0] if "/internal" in "/" + folder else folder
    if folder == "":
        return ""
    while folder != "":
        if folder in layers:
            return folder
        folder = os.path.dirname(folder)
    return None


def sources(top):
    for dirpath, _, files in os.walk(top):
        for f in sorted(files):
            if f.endswith((".h", ".cpp", ".hpp", ".cc")):
                yield os.path.join(dirpath, f)


def main():
    args = [a for a in sys.argv[1:] if a != "--upward"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    layers, marks = read_layers(root)
    if len(args) < len(sys.argv) - 1:
        return upward(root, layers)
    problems = placement_problems(layers, marks)
    edges = {}  # module -> {included module: first file that does it}

    trees = [("server/src", True), ("server/tests", False), ("bench", False)]
    if os.path.isdir(os.path.join(root, "desktop/src")):
        trees.append(("desktop/src", False))
    for tree, layered in trees:
        top = os.path.join(root, tree)
        if not os.path.isdir(top):
            continue
        for file in sources(top):
            rel = os.path.relpath(file, top)
            if tree == "server/tests":
                owner = os.path.dirname(rel)  # tests mirror src: tests/a/b are inside module a/b
            elif layered:
                owner = module_of(rel, layers)
                if owner is None:
                    problems.append(f"{tree}/{rel}: its folder belongs to no layer in CONVENTIONS.md")
                    continue
            else:
                owner = None
            for inc in INCLUDE.findall(open(file, encoding="utf-8", errors="replace").read()):
                if not os.path.exists(os.path.join(root, "server/src", inc)):
                    continue  # a header of the including tree itself, or not ours
                if "/internal/" in inc:
                    home = inc.split("/internal/")[0]
                    here = os.path.dirname(rel) if tree in ("server/src", "server/tests") else "\0"
                    if not (here == home or here.startswith(home + "/")):
                        problems.append(f"{tree}/{rel}: includes {inc}, internal to {home}")
                if not layered:
                    continue
                target = module_of(inc, layers)
                if target is None or target == owner:
                    continue
                if layers[target] > layers[owner]:
                    problems.append(f"{tree}/{rel}: includes {inc}; {target} is in a layer above {owner or 'the base'}")
                elif layers[target] == layers[owner]:
                    edges.setdefault(owner, {}).setdefault(target, f"{tree}/{rel}")

    # Cycles among the modules of one layer (a cycle across layers holds an upward include).
    state = {}
    stack = []

    def visit(m):
        state[m] = 1
        stack.append(m)
        for n in sorted(edges.get(m, {})):
            if state.get(n) == 1:
                cycle = stack[stack.index(n):] + [n]
                via = ", ".join(f"{a} -> {b} ({edges[a][b]})" for a, b in zip(cycle, cycle[1:]))
                problems.append("include cycle: " + via)
            elif n not in state:
                visit(n)
        stack.pop()
        state[m] = 2

    for m in sorted(edges):
        if m not in state:
            visit(m)

    for p in problems:
        print("check_layers: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
