#!/usr/bin/env python3
"""Makes a payload folder of many small files: the bench's probe DLL as
main.dll, then COUNT files of 1 to 16 KiB (sizes and contents from a fixed
seed, compressible like ordinary data) in folders of 100 files each, or
with --per-folder 0 all in one folder.

usage: make_small_files.py OUT_DIR PROBE_DLL [--count 7000] [--per-folder 100]
"""
import argparse
import os
import random
import shutil


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("probe")
    parser.add_argument("--count", type=int, default=7000)
    parser.add_argument("--per-folder", type=int, default=100)
    args = parser.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    shutil.copy(args.probe, os.path.join(args.out, "main.dll"))
    rng = random.Random(21)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(2000)]
    for index in range(args.count):
        group = f"group{index // args.per_folder:03d}" if args.per_folder else "all"
        folder = os.path.join(args.out, "data", group)
        os.makedirs(folder, exist_ok=True)
        size = rng.randrange(1024, 16 * 1024 + 1)
        text = bytearray()
        while len(text) < size:
            text += rng.choice(words) + b" "
        with open(os.path.join(folder, f"file{index:05d}.txt"), "wb") as f:
            f.write(text[:size])
    shape = f"folders of {args.per_folder}" if args.per_folder else "one folder"
    print(f"{args.out}: main.dll and {args.count} files of 1-16 KiB in {shape}")


if __name__ == "__main__":
    main()
