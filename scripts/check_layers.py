#!/usr/bin/env python3
"""Keeps the source one way: reads the symbol tables of the built objects and
fails when a file uses a file in a folder above its own, or when files use
each other in a circle.

File A uses file B when a symbol that A's object leaves undefined is defined,
strongly and only there, in B's object. Symbols defined in several objects
(inline functions, templates, COMDAT, weak) and symbols from outside the
program (C and C++ run time, zstd, Windows) make no use.

Usage:
  check_layers.py [--build DIR] [--program NAME ...] [--graph]
  check_layers.py --objects DIR --table FILE [--graph]
The second form checks any folder of objects against a JSON table
{"name": ..., "nm": "nm", "layers": [...]}; the tests use it on a small fixture.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
from collections import defaultdict, deque

# The layers of each program, top to bottom; the one place to edit when a
# folder is added or moved. A file may use files in its own folder and in
# any folder on a lower row. Folders that share a row (a list) are siblings:
# neither may use the other. Every folder that holds a built file must be
# placed here, or the check fails with "not in any layer".
LAUNCHER_LAYERS = [
    "launcher",
    "payload",
    "paths",
    "base",
    ["format", "image"],  # floors: shared by every layer above
]
# The packer's rooms: the command line over the checks and the image
# writer, over the attached data, the folder scan, the system layer and the
# PE reader at the bottom.
PACKER_LAYERS = [
    "packer/cli",
    "packer/checks",
    "packer/image",
    "packer/attached_data",
    "packer/folder",
    "packer/system",
    "packer/pe",
    ["format", "image"],
]
# Each program: its build tree under the build directory, the CMake targets
# whose objects make it (list every library if a program is split into
# several), and the nm that reads its objects.
PROGRAMS = {
    "launcher": {
        "build": "target", "targets": ["travek_launcher"], "nm": "x86_64-w64-mingw32-nm",
        "layers": LAUNCHER_LAYERS,
    },
    "packer": {
        "build": "host", "targets": ["travek-pack"], "nm": "nm",
        "layers": PACKER_LAYERS,
    },
    "packer-windows": {
        "build": "target", "targets": ["travek-pack"], "nm": "x86_64-w64-mingw32-nm",
        "layers": PACKER_LAYERS,
    },
}

PROGRAM_TABLE_PLACE = "the layers table at the top of scripts/check_layers.py"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OBJECT_SUFFIXES = (".obj", ".o")
STRONG_DEFINITIONS = set("TDBRGSC")   # global text, data, bss, read-only, small data, common
WEAK_DEFINITIONS = set("WVu")        # weak and GNU unique: may come from several objects
SHOWN_SYMBOLS = 4                    # per edge in a message; --graph shows all


class CheckError(Exception):
    """The check could not run (no build, no nm): exit 2, not a layering failure."""


def source_of_object(object_path, object_dir):
    """CMake mirrors the source path under <target>.dir/, with '..' spelled '__'."""
    relative = os.path.relpath(object_path, object_dir)
    for suffix in OBJECT_SUFFIXES:
        if relative.endswith(suffix):
            relative = relative[: -len(suffix)]
            break
    parts = [".." if part == "__" else part for part in relative.split(os.sep)]
    return os.path.normpath(os.path.join(*parts))


def objects_in_folder(folder):
    found = []
    for directory, _, names in os.walk(folder):
        found += [os.path.join(directory, n) for n in names if n.endswith(OBJECT_SUFFIXES)]
    return sorted(found)


def object_of_command(command):
    """The object a compile command writes: its "output", or the word after -o."""
    if "output" in command:
        return command["output"]
    words = command.get("arguments") or shlex.split(command.get("command", ""))
    for flag, value in zip(words, words[1:]):
        if flag == "-o":
            return value
    return None


def program_objects(build, program):
    """Maps each source path (relative to the repository) to its object, for
    the program's targets; the object folders are found through
    compile_commands.json, so a target may live in any CMakeLists.txt."""
    tree = os.path.join(build, program["build"])
    commands_path = os.path.join(tree, "compile_commands.json")
    if not os.path.isfile(commands_path):
        raise CheckError(f"{commands_path} is missing: build first (bash scripts/build.sh)")
    with open(commands_path) as f:
        commands = json.load(f)
    objects = {}
    for target in program["targets"]:
        marker = f"CMakeFiles{os.sep}{target}.dir{os.sep}"
        for command in commands:
            output = object_of_command(command)
            if output is None:
                continue
            output = os.path.normpath(os.path.join(command["directory"], output))
            if marker not in output:
                continue
            if not os.path.isfile(output):
                raise CheckError(f"{output} is not built: build first (bash scripts/build.sh)")
            source = os.path.relpath(os.path.realpath(command["file"]), os.path.realpath(ROOT))
            objects[source] = output
    if not objects:
        raise CheckError(f"no objects of {', '.join(program['targets'])} in {commands_path}")
    return objects


def read_symbols(nm, object_path):
    """Returns (strong definitions, weak definitions, uses) of one object, mangled."""
    try:
        result = subprocess.run([nm, "-P", object_path], capture_output=True, text=True)
    except FileNotFoundError:
        raise CheckError(f"{nm} is not installed")
    if result.returncode != 0:
        raise CheckError(f"{nm} failed on {object_path}: {result.stderr.strip()}")
    strong, weak, uses = set(), set(), set()
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U" or (kind in "wv" and len(fields) == 2):
            uses.add(name)
        elif kind in STRONG_DEFINITIONS:
            strong.add(name)
        elif kind in WEAK_DEFINITIONS or kind in "wv":
            weak.add(name)
    return strong, weak, uses


def demangle(names):
    names = sorted(names)
    if not names:
        return {}
    result = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True)
    readable = result.stdout.splitlines() if result.returncode == 0 else names
    return dict(zip(names, readable)) if len(readable) == len(names) else {n: n for n in names}


def build_graph(objects, nm):
    """Returns {file: {used file: {mangled symbols}}} and the readable names."""
    symbols = {source: read_symbols(nm, path) for source, path in objects.items()}
    definers = defaultdict(list)
    for source, (strong, weak, _) in symbols.items():
        for name in strong:
            definers[name].append((source, True))
        for name in weak:
            definers[name].append((source, False))
    sole_definer = {name: found[0][0] for name, found in definers.items() if len(found) == 1 and found[0][1]}
    graph = {source: defaultdict(set) for source in symbols}
    for source, (_, _, uses) in symbols.items():
        for name in uses:
            definer = sole_definer.get(name)
            if definer is not None and definer != source:
                graph[source][definer].add(name)
    used_names = {n for edges in graph.values() for names in edges.values() for n in names}
    return graph, demangle(used_names)


def layer_rows(layers):
    """Maps each folder to its row, top row 0."""
    rows = {}
    for row, entry in enumerate(layers):
        for folder in [entry] if isinstance(entry, str) else entry:
            rows[folder.strip("/")] = row
    return rows


def folder_of(source):
    return os.path.dirname(source).replace(os.sep, "/")


def shown(names, readable):
    listed = sorted({readable.get(n, n) for n in names})  # a constructor's two symbols read the same
    text = ", ".join(listed[:SHOWN_SYMBOLS])
    if len(listed) > SHOWN_SYMBOLS:
        text += f" and {len(listed) - SHOWN_SYMBOLS} more"
    return text


def strongly_connected(graph):
    """Tarjan's components, iteratively; returns those with more than one file."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(graph[successor]))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    return sorted(components)


def shown_all(names, readable):
    return ", ".join(sorted({readable.get(n, n) for n in names}))


def shortest_cycle(graph, component):
    """The shortest way from the component's first file back to itself."""
    start, members = component[0], set(component)
    came_from = {}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        for successor in sorted(graph[node]):
            if successor not in members:
                continue
            if successor == start:
                path = [node]
                while path[-1] != start:
                    path.append(came_from[path[-1]])
                return path[::-1] + [start]
            if successor not in came_from:
                came_from[successor] = node
                queue.append(successor)
    return [start, start]


def check_program(name, objects, layers, show_graph):
    """Prints the problems of one program; returns (files, problem lines)."""
    graph, readable = build_graph(objects, layers["nm"])
    rows = layer_rows(layers["layers"])
    problems = []
    if show_graph:
        for source in sorted(graph):
            for used in sorted(graph[source]):
                print(f"{name}: {source} -> {used}: {shown_all(graph[source][used], readable)}")
    for source in sorted(graph):
        folder = folder_of(source)
        if folder not in rows:
            problems.append(f"layers: {source}: its folder {folder or '.'} is not in any layer of the {name} table"
                            f" (place it in {layers.get('where', PROGRAM_TABLE_PLACE)})")
    for source in sorted(graph):
        for used in sorted(graph[source]):
            here, there = folder_of(source), folder_of(used)
            if here == there or here not in rows or there not in rows or rows[there] > rows[here]:
                continue
            problems.append(f"layers: {source} uses {used} ({shown(graph[source][used], readable)}):"
                            f" {here} may not use {there}")
    for component in strongly_connected(graph):
        cycle = shortest_cycle(graph, component)
        steps = "; ".join(shown(graph[a][b], readable) for a, b in zip(cycle, cycle[1:]))
        line = f"layers: circle: {' -> '.join(cycle)} (symbols {steps})"
        others = sorted(set(component) - set(cycle))
        if others:
            line += f"; the same circle of {len(component)} files also holds {', '.join(others)}"
        problems.append(line)
    for line in problems:
        print(line)
    return len(graph), problems




def main():
    parser = argparse.ArgumentParser(description="Checks that the built objects use each other one way, with no circle.")
    parser.add_argument("--build", default=os.environ.get("TRAVEK_BUILD_DIR") or os.path.join(ROOT, "build"),
                        help="the build directory of scripts/build.sh (default: $TRAVEK_BUILD_DIR or build)")
    parser.add_argument("--program", action="append", choices=sorted(PROGRAMS),
                        help="check only this program (may be repeated; default: all)")
    parser.add_argument("--objects", help="a folder of objects to check instead of a program; needs --table")
    parser.add_argument("--table", help='a JSON file {"name": ..., "nm": "nm", "layers": [...]} for --objects')
    parser.add_argument("--graph", action="store_true", help="print every use: file -> file: symbols")
    args = parser.parse_args()

    try:
        if args.objects or args.table:
            if not (args.objects and args.table):
                parser.error("--objects and --table go together")
            with open(args.table) as f:
                table = json.load(f)
            table.setdefault("nm", "nm")
            table.setdefault("where", args.table)
            found = objects_in_folder(args.objects)
            if not found:
                raise CheckError(f"no objects under {args.objects}")
            checks = [(table.get("name", "objects"), {source_of_object(p, args.objects): p for p in found}, table)]
        else:
            build = os.path.realpath(args.build)
            checks = [(name, program_objects(build, PROGRAMS[name]), PROGRAMS[name])
                      for name in (args.program or PROGRAMS)]
        counts, failed = [], []
        for name, objects, table in checks:
            files, problems = check_program(name, objects, table, args.graph)
            counts.append(f"{files} {name} files")
            if problems:
                failed.append(f"{name} {len(problems)}")
    except CheckError as error:
        print(f"layers: {error}", file=sys.stderr)
        return 2
    if failed:
        print(f"layers: {', '.join(counts)}: FAILED (problems: {', '.join(failed)})")
        return 1
    print(f"layers: {', '.join(counts)}: one way, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
