#!/usr/bin/env python3
"""Writes the data files of the large payload: many files in a few folders,
enough that unpacking takes a while under Wine, compressing well so that the
launcher stays small. usage: make_large_payload.py OUT_DIR [FILES] [FILE_BYTES]"""
import os
import random
import sys

out = sys.argv[1]
files = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
file_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
rng = random.Random(5)
block = bytes(rng.randrange(256) for _ in range(4096))
for index in range(files):
    folder = os.path.join(out, "data", f"group{index % 40:02d}")
    os.makedirs(folder, exist_ok=True)
    stamp = index.to_bytes(4, "little")
    content = (stamp + block) * (file_bytes // (len(block) + 4) + 1)
    with open(os.path.join(folder, f"file{index:05d}.bin"), "wb") as f:
        f.write(content[:file_bytes])
