#!/usr/bin/env bash
# Packs every payload folder into a launcher of the same name.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
rm -rf "$output"
mkdir -p "$output"
for payload in "$payloads"/*/; do
  name=$(basename "$payload")
  [ "$name" = no_run_code ] || [ "$name" = corrupt_dependency ] && continue
  "$packer" build "$payload" --main main.dll -o "$output/$name.exe" --quiet
done
# The packer refuses a main DLL without run_code and a dependency that is no
# DLL, so the launcher's own checks get attached data written here: main.dll
# first, the other files of the folder, then the terminator.
for name in no_run_code corrupt_dependency; do
  python3 - "$payloads/$name" "$output/$name.attached" <<'PY'
import os, struct, subprocess, sys
folder, out = sys.argv[1:]
stream = b""
for file in ["main.dll"] + sorted(set(os.listdir(folder)) - {"main.dll"}):
    data = open(os.path.join(folder, file), "rb").read()
    stream += file.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(data)) + data
frame = subprocess.run(["zstd", "-q", "-c"], input=stream + b"\0\0", capture_output=True, check=True).stdout
open(out, "wb").write(b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
PY
  "$packer" build --attached-data "$output/$name.attached" -o "$output/$name.exe" --quiet
done
# A fresh folder below the user's local application data: the spec needs shell32.
"$packer" build "$payloads/probe" --main main.dll -o "$output/cache_spec.exe" --target-dir '{CACHE_DIR}\travek_e2e_{PID}_{RANDOM}' --quiet
# A spec that is the temporary folder alone: at a drive's root it names no folder.
# The packer refuses it now; an older one let it through, and the launcher
# keeps its own check: the spec is written into the constants here.
"$packer" build "$payloads/probe" --main main.dll -o "$output/temp_alone.exe" --target-dir '{TEMP}\x' --quiet
python3 - "$output/temp_alone.exe" "$(dirname "$0")/../../../format/constants_section.h" '{TEMP}' <<'PY'
import re, struct, sys
path, header, spec = sys.argv[1:]
layout = dict(re.findall(r"^#define TRAVEK_(\w+) (.+)$", open(header).read(), re.M))
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
for entry in range(pe + 24 + optional, pe + 24 + optional + 40 * count, 40):
    if data[entry:entry + 8].rstrip(b"\0") == layout["CONSTANTS_SECTION"].strip('"').encode():
        at = struct.unpack_from("<I", data, entry + 20)[0] + int(layout["TARGET_DIRECTORY_SPEC_OFFSET"])
        field = 2 * int(layout["TARGET_DIRECTORY_SPEC_UNITS"])
        data[at:at + field] = spec.encode("utf-16-le").ljust(field, b"\0")
open(path, "wb").write(data)
PY
# One launcher below a folder whose name has a blank.
mkdir -p "$output/folder with blank"
cp "$output/probe.exe" "$output/folder with blank/probe.exe"
# A payload cut off in the middle of its frame: the parent fails while unpacking.
"$packer" pack "$payloads/probe" --main main.dll -o "$output/probe.attached"
size=$(stat -c %s "$output/probe.attached")
head -c $((size / 2)) "$output/probe.attached" > "$output/truncated.attached"
"$packer" build --attached-data "$output/truncated.attached" -o "$output/truncated.exe" --unchecked --quiet
# A 32-bit main DLL, which the packer refuses: its headers alone (an i386
# PE32 DLL without sections), written as attached data here.
python3 - "$output/x86_main.attached" <<'PY'
import struct, subprocess, sys
head = bytearray(512)
head[0:2] = b"MZ"
struct.pack_into("<I", head, 0x3C, 0x40)
head[0x40:0x44] = b"PE\0\0"
struct.pack_into("<HHIIIHH", head, 0x44, 0x14C, 0, 0, 0, 0, 0xE0, 0x2102)
struct.pack_into("<H", head, 0x58, 0x10B)
data = bytes(head)
stream = "main.dll".encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(data)) + data + b"\0\0"
frame = subprocess.run(["zstd", "-q", "-c"], input=stream, capture_output=True, check=True).stdout
open(sys.argv[1], "wb").write(b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
PY
"$packer" build --attached-data "$output/x86_main.attached" -o "$output/x86_main.exe" --unchecked --quiet
