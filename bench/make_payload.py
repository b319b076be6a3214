#!/usr/bin/env python3
"""Makes a payload folder shaped like the real application from files on this
machine: one 61,023,232-byte main DLL first (the bench's probe DLL followed by
Wine's PE DLLs as appended data, still a loadable DLL), then Python's library,
locale catalogues, icons and Wine's PE DLLs, 707 files and 176,456,938 bytes in
all, the deepest four levels below the top.

usage: make_payload.py OUT_DIR PROBE_DLL [--copies N]
With --copies N the folder holds N such trees (hard links), N times the size.
"""
import argparse
import glob
import os
import shutil

MAIN_DLL_BYTES = 61_023_232
TOTAL_BYTES = 176_456_938
TOTAL_FILES = 707
WINE_DLLS = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"


def pick(pattern, count, limit=4 << 20):
    files = sorted(f for f in glob.glob(pattern, recursive=True) if os.path.isfile(f) and not os.path.islink(f)
                   and os.path.getsize(f) <= limit)
    step = max(1, len(files) // count)
    return files[::step][:count]


def write_tree(out, probe):
    entries = []  # (relative name with backslashes, source path or bytes)
    dlls = sorted(glob.glob(WINE_DLLS + "/*.dll"), key=lambda f: (-os.path.getsize(f), f))
    main = bytearray(open(probe, "rb").read())
    for dll in dlls:
        if len(main) >= MAIN_DLL_BYTES:
            break
        main += open(dll, "rb").read()
    entries.append(("main.dll", bytes(main[:MAIN_DLL_BYTES])))
    python = "/usr/lib/python3.11"
    for f in pick(python + "/**/*.py", 180):
        entries.append(("lib\\python\\" + os.path.relpath(f, python).replace("/", "\\"), f))
    for f in pick("/usr/share/locale/*/LC_MESSAGES/*.mo", 200):
        parts = f.split("/")
        entries.append(("share\\locale\\" + parts[-3] + "\\LC_MESSAGES\\" + parts[-1], f))
    for f in pick("/usr/share/icons/*/*/*/*.png", 150):
        parts = f.split("/")
        entries.append(("share\\icons\\" + parts[-4] + "\\" + parts[-3] + "\\" + parts[-1], f))
    # Deepest names have four backslashes: keep Python's to that depth.
    entries = [e for e in entries if e[0].count("\\") <= 4]
    used = sum(len(e[1]) if isinstance(e[1], bytes) else os.path.getsize(e[1]) for e in entries)
    rest = TOTAL_FILES - len(entries)
    mid = sorted(glob.glob(WINE_DLLS + "/*.dll"))
    for i, f in enumerate(mid[: rest]):
        size = os.path.getsize(f)
        left = TOTAL_BYTES - used - (rest - i - 1) * 1024
        size = min(size, max(left, 1024)) if i < rest - 1 else TOTAL_BYTES - used
        # A DLL cut short is no DLL any more (the packer refuses one that the
        # others import): it goes in as data, under a name of the same length.
        name = os.path.basename(f)
        if size < os.path.getsize(f):
            name = name[:-4] + ".dat"
        entries.append(("bin\\" + name, open(f, "rb").read()[:size]))
        used += size
    names = set()
    for name, source in entries:
        assert name.lower() not in names, name
        names.add(name.lower())
        path = os.path.join(out, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(source, bytes):
            open(path, "wb").write(source)
        else:
            shutil.copyfile(source, path)
    return [name for name, _ in entries]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("probe")
    parser.add_argument("--copies", type=int, default=1)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    one = args.out if args.copies == 1 else os.path.join(args.out, "copy0")
    names = write_tree(one, args.probe)
    for copy in range(1, args.copies):
        for name in names:
            source = os.path.join(one, *name.split("\\"))
            target = os.path.join(args.out, f"copy{copy}", *name.split("\\"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.link(source, target)
    if args.copies > 1:  # the main DLL first, at the top
        os.link(os.path.join(one, "main.dll"), os.path.join(args.out, "main.dll"))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(args.out) for f in fs)
    count = sum(len(fs) for _, _, fs in os.walk(args.out))
    print(f"{args.out}: {count} files, {total} bytes")


if __name__ == "__main__":
    main()
