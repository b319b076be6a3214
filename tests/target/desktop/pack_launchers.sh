#!/usr/bin/env bash
# Packs the launchers of the desktop tests, all named "Travek Desktop Test":
# the end-to-end payloads that fail to load a DLL (GUI and one console
# build), the tiny probe, and a payload large enough to unpack for seconds
# under Wine (with and without the progress window).
# Usage: pack_launchers.sh PACKER E2E_DIR MAKE_LARGE_PAYLOAD OUTPUT_DIR
set -euo pipefail
packer=$1 e2e=$2 make_large=$3 output=$4
name="Travek Desktop Test"
rm -rf "$output/launchers"
mkdir -p "$output/launchers"
for payload in missing_dependency missing_deep probe; do
  "$packer" build "$e2e/payloads/$payload" --main main.dll -o "$output/launchers/$payload.exe" --name "$name" \
    --quiet 2>/dev/null
done
for payload in x86_main corrupt_dependency; do
  "$packer" build --attached-data "$e2e/launchers/$payload.attached" -o "$output/launchers/$payload.exe" \
    --name "$name" --quiet
done
"$packer" build "$e2e/payloads/missing_dependency" --main main.dll -o "$output/launchers/console.exe" \
  --name "$name" --console --quiet
large="$output/payloads/large"
if [ ! -f "$large/data/group39/file05999.bin" ]; then
  rm -rf "$large"
  python3 "$make_large" "$large" 6000 16384
fi
cp "$e2e/payloads/probe/main.dll" "$large/main.dll"
"$packer" build "$large" --main main.dll -o "$output/launchers/large.exe" --name "$name" --level 1 --quiet
"$packer" build "$large" --main main.dll -o "$output/launchers/large_no_window.exe" --name "$name" --level 1 \
  --no-progress-window --quiet
# A damaged file: the probe's attached data with one byte of its frame flipped.
"$packer" pack "$e2e/payloads/probe" --main main.dll -o "$output/probe.attached" --quiet
python3 - "$output/probe.attached" <<'PYTHON'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0xFF
open(path, "wb").write(bytes(data))
PYTHON
"$packer" build --attached-data "$output/probe.attached" --unchecked -o "$output/launchers/damaged.exe" \
  --name "$name" --quiet
# A kept build whose target directory is {TEMP} itself, as an older packer let through: packed under a kept
# spec of a placeholder name, which then becomes "{TEMP}" in the constants.
"$packer" build "$e2e/payloads/probe" --main main.dll -o "$output/launchers/system_folder.exe" --name "$name" \
  --target-dir '{TEMP}\system_folder_placeholder' --quiet
python3 - "$output/launchers/system_folder.exe" <<'PYTHON'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
placeholder = "{TEMP}\\system_folder_placeholder".encode("utf-16-le")
at = data.find(placeholder)
assert at > 0 and data.find(placeholder, at + 1) < 0, "the placeholder spec is not in the launcher once"
replaced = "{TEMP}".encode("utf-16-le")
data = data[:at] + replaced + bytes(len(placeholder) - len(replaced)) + data[at + len(placeholder):]
open(path, "wb").write(data)
PYTHON
# A splash build: the large payload with an image of its own, 360x140, a blue field with an orange block.
python3 - "$output/splash.png" <<'PYTHON'
import struct, sys, zlib
width, height = 360, 140
rows = b""
for y in range(height):
    row = bytearray()
    for x in range(width):
        inside = 40 <= x < 320 and 40 <= y < 100
        row += bytes((250, 140, 20)) if inside else bytes((20, 40 + y, 120 + x // 4))
    rows += b"\0" + bytes(row)
chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
open(sys.argv[1], "wb").write(png + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PYTHON
"$packer" build "$large" --main main.dll -o "$output/launchers/large_splash.exe" --name "$name" --level 1 \
  --splash "$output/splash.png" --quiet
