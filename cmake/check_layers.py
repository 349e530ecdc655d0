#!/usr/bin/env python3
"""Layering checks over the includes of the library directories, quoted or in angle brackets.

    check_layers.py --manifest M --target T --stamp S   T's files include only T's own directory and
                                                         the directories of the targets it depends on
    check_layers.py --manifest M --graph                 the include graph of the directories has no cycle

The manifest (written by cmake/Zrl.cmake) has one line per library target:
    <target> <directory relative to the source root> <allowed directory>;<allowed directory>...
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inl"}


def read_manifest(path):
    root = None
    targets = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("root "):
            root = pathlib.Path(line[5:])
            continue
        name, directory, allowed = (line.split(" ", 2) + [""])[:3]
        targets[name] = (directory, [a for a in allowed.split(";") if a])
    return root, targets


def owner(include, directories):
    """The library directory an include path names, the longest match; None for any other file."""
    best = None
    for d in directories:
        if include.startswith(d + "/") and (best is None or len(d) > len(best)):
            best = d
    return best


def includes_of(root, directory, directories):
    """(file, line number, included directory) for each include of another library directory."""
    for file in sorted((root / directory).iterdir()):
        if file.suffix not in SUFFIXES or not file.is_file():
            continue
        for number, text in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(text)
            if not match:
                continue
            target = owner(match.group(1) or match.group(2), directories)
            if target is not None and target != directory:
                yield file, number, target


def check_target(root, targets, name):
    directory, allowed = targets[name]
    directories = {d for d, _ in targets.values()}
    errors = [
        f"{file}:{number}: error: {directory} includes {included}, which is not below it "
        f"(add the dependency if the layering allows it, or move the code)"
        for file, number, included in includes_of(root, directory, directories)
        if included not in allowed
    ]
    for e in errors:
        print(e, file=sys.stderr)
    return not errors


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check_graph(root, targets):
    directories = {d for d, _ in targets.values()}
    graph = {d: set() for d in directories}
    for d in directories:
        for _, _, included in includes_of(root, d, directories):
            graph[d].add(included)
    cycle = find_cycle(graph)
    if cycle:
        print("include cycle: " + " -> ".join(cycle), file=sys.stderr)
        return False
    print(f"{len(graph)} library directories, no include cycle")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--target")
    parser.add_argument("--stamp")
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root, targets = read_manifest(args.manifest)
    if args.graph:
        return 0 if check_graph(root, targets) else 1
    if not check_target(root, targets, args.target):
        return 1
    if args.stamp:
        pathlib.Path(args.stamp).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
