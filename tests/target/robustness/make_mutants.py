#!/usr/bin/env python3
"""Makes corrupt variants of a valid attached data file, one per case, from a
fixed seed: bit flips, truncations, inserted and deleted bytes anywhere, and
entry streams with mutated sizes, names and structure, compressed afresh.
Names that would climb out of the target directory ("..", a drive, a
leading backslash) stay in: the launcher must refuse them, and the runner
checks that nothing appears outside the target directory.

Every case is drawn from its own generator (seed and case number), so a batch
of cases is the same whatever range it is made in.

usage: make_mutants.py VALID.attached OUT_DIR --seed S --first N --count K
Writes OUT_DIR/case_NNNNN.attached and OUT_DIR/cases.tsv (case, kind, detail).
"""
import argparse
import os
import random
import struct
import subprocess

SPECIAL_UNITS = [0x0000, 0x005C, 0x002F, 0x003A, 0x002A, 0x003F, 0x0022, 0x003C, 0x003E, 0x007C, 0x0020,
                 0x002E, 0x0001, 0x001F, 0x007F, 0x00E9, 0x4E2D, 0xD800, 0xDC00, 0xDFFF, 0xFEFF, 0xFFFE, 0xFFFF]


def zstd(arguments, data):
    return subprocess.run(["zstd", "-q", "-c", *arguments], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def frame_of(attached):
    return attached[3:-9]


def wrap(frame):
    return b"KAY" + frame + b"\x00" + struct.pack("<Q", 4 + len(frame))


def parse_entries(stream):
    """The entries as the launcher would read them: (name units, size, data)."""
    entries, pos = [], 0
    while True:
        units = []
        while True:
            if pos + 2 > len(stream):
                return entries
            unit = int.from_bytes(stream[pos:pos + 2], "little")
            pos += 2
            if unit == 0:
                break
            units.append(unit)
            if len(units) > 1023:
                return entries
        if not units:
            return entries
        if pos + 8 > len(stream):
            entries.append((units, None, b""))
            return entries
        size = struct.unpack_from("<Q", stream, pos)[0]
        pos += 8
        entries.append((units, size, stream[pos:pos + size]))
        pos += size
        if pos > len(stream):
            return entries


def encode_entries(entries, terminator=True):
    out = bytearray()
    for units, size, data in entries:
        out += b"".join(struct.pack("<H", u) for u in units) + b"\x00\x00"
        out += struct.pack("<Q", size) + data
    if terminator:
        out += b"\x00\x00"
    return bytes(out)


def mutate_bytes(rng, attached):
    data = bytearray(attached)
    kind = rng.choice(["bitflip", "bitflip", "bitflip", "truncate", "insert", "delete"])
    if kind == "bitflip":
        flips = []
        for _ in range(rng.randint(1, 3)):
            # Headers (ours and the frame's, the first block's) are dense with meaning.
            position = rng.randrange(min(64, len(data))) if rng.random() < 0.4 else rng.randrange(len(data))
            bit = rng.randrange(8)
            data[position] ^= 1 << bit
            flips.append(f"{position}.{bit}")
        return kind, ",".join(flips), bytes(data)
    if kind == "truncate":
        length = rng.randrange(len(data))
        return kind, str(length), bytes(data[:length])
    position = rng.randrange(len(data) + 1)
    count = rng.randint(1, 32)
    if kind == "insert":
        return kind, f"{position}+{count}", bytes(data[:position] + bytes(rng.randrange(256) for _ in range(count))
                                                  + data[position:])
    return kind, f"{position}-{count}", bytes(data[:position] + data[position + count:])


def mutate_entries(rng, entries):
    entries = [list(e) for e in entries]
    kind = rng.choice(["size", "size", "name", "name", "structure"])
    terminator = True
    if kind == "size":
        # The main DLL's own bytes stay whole: a cut image is the application's fault, not ours.
        index = rng.randrange(1, len(entries))
        old = entries[index][1]
        rest = sum(8 + len(e[2]) + 2 * len(e[0]) + 2 for e in entries[index + 1:]) + 2
        new = rng.choice([0, max(old - 1, 0), old + 1, old * 2 + 7, rng.randrange(1 << 32), 1 << 63,
                          (1 << 64) - 1, old + rest, old + rest - 2, old + rest + 1, rng.randrange(1 << 64)])
        entries[index][1] = new
        detail = f"{index}:{old}->{new}"
    elif kind == "name":
        index = rng.randrange(len(entries))
        units = list(entries[index][0])
        op = rng.choice(["replace", "replace", "insert", "delete", "length", "empty"])
        if op == "replace":
            position = rng.randrange(len(units))
            units[position] = rng.choice(SPECIAL_UNITS) if rng.random() < 0.7 else rng.randrange(1, 0x10000)
        elif op == "insert":
            position = rng.randrange(len(units) + 1)
            units[position:position] = [rng.choice(SPECIAL_UNITS[1:]) for _ in range(rng.randint(1, 4))]
        elif op == "delete":
            position = rng.randrange(len(units))
            del units[position:position + rng.randint(1, 3)]
        elif op == "length":
            target = rng.choice([1022, 1023, 1024, 1025, 2048, 40000])
            units = (units + [0x0061] * target)[:target]
        else:
            units = []
        entries[index][0] = units
        detail = f"{index}:{op}"
    else:
        op = rng.choice(["no-terminator", "junk-after", "duplicate", "drop-first", "swap", "only-terminator"])
        detail = op
        if op == "no-terminator":
            terminator = False
        elif op == "duplicate":
            index = rng.randrange(len(entries))
            entries.insert(rng.randrange(1, len(entries) + 1), list(entries[index]))
        elif op == "drop-first":
            entries = entries[1:]
        elif op == "swap":
            i, j = rng.randrange(len(entries)), rng.randrange(len(entries))
            entries[i], entries[j] = entries[j], entries[i]
        elif op == "only-terminator":
            entries = []
    stream = encode_entries([tuple(e) for e in entries], terminator)
    if detail == "junk-after":
        stream += bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    return kind, detail, stream


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("valid")
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=200)
    args = parser.parse_args()
    valid = open(args.valid, "rb").read()
    stream = zstd(["-d"], frame_of(valid))
    entries = parse_entries(stream)
    assert encode_entries(entries) == stream, "the valid attached data does not round-trip"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "cases.tsv"), "w") as table:
        for case in range(args.first, args.first + args.count):
            rng = random.Random(args.seed * 1_000_003 + case)
            if rng.random() < 0.55:
                kind, detail, attached = mutate_bytes(rng, valid)
            else:
                kind, detail, decoded = mutate_entries(rng, entries)
                attached = wrap(zstd(["-3"] if rng.random() < 0.5 else ["-3", "--no-check"], decoded))
            name = f"case_{case:05d}"
            with open(os.path.join(args.out, name + ".attached"), "wb") as out:
                out.write(attached)
            table.write(f"{name}\t{kind}\t{detail}\n")


if __name__ == "__main__":
    main()
