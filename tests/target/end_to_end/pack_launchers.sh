#!/usr/bin/env bash
# Packs every payload folder into a launcher of the same name.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
rm -rf "$output"
mkdir -p "$output"
for payload in "$payloads"/*/; do
  name=$(basename "$payload")
  [ "$name" = no_run_code ] && continue
  "$packer" build "$payload" --main main.dll -o "$output/$name.exe" --quiet
done
# The packer refuses a main DLL without run_code, so the launcher's own check
# gets attached data written here: the one entry main.dll, then the terminator.
python3 - "$payloads/no_run_code/main.dll" "$output/no_run_code.attached" <<'PY'
import struct, subprocess, sys
data = open(sys.argv[1], "rb").read()
stream = "main.dll".encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(data)) + data + b"\0\0"
frame = subprocess.run(["zstd", "-q", "-c"], input=stream, capture_output=True, check=True).stdout
open(sys.argv[2], "wb").write(b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
PY
"$packer" build --attached-data "$output/no_run_code.attached" -o "$output/no_run_code.exe" --quiet
# A fresh folder below the user's local application data: the spec needs shell32.
"$packer" build "$payloads/probe" --main main.dll -o "$output/cache_spec.exe" --target-dir '{CACHE_DIR}\travek_e2e_{PID}_{RANDOM}' --quiet
# A spec that is the temporary folder alone: at a drive's root it names no folder.
"$packer" build "$payloads/probe" --main main.dll -o "$output/temp_alone.exe" --target-dir '{TEMP}' --quiet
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
