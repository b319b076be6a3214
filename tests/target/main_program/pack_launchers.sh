#!/usr/bin/env bash
# Packs the main-program payloads: the console program (its launcher a
# console one by default; once more with a kept folder), the GUI program, the program that lacks a DLL,
# and the console program before many files (Ctrl+C while it unpacks).
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR LARGE_PAYLOAD_SCRIPT
set -euo pipefail
packer=$1 payloads=$2 output=$3 make_large=$4
rm -rf "$output"
mkdir -p "$output"
"$packer" build "$payloads/console" --main app.exe -o "$output/console.exe" --quiet
"$packer" build "$payloads/console" --main app.exe -o "$output/kept.exe" --target-dir '{TEMP}\kept_program' --quiet
"$packer" build "$payloads/gui" --main app.exe -o "$output/gui.exe" --quiet
# The import found nowhere is only a warning.
"$packer" build "$payloads/missing" --main app.exe -o "$output/missing.exe" --quiet 2>/dev/null
if [ ! -f "$payloads/large/data/group39/file01999.bin" ]; then
  python3 "$make_large" "$payloads/large" 2000
fi
cp "$payloads/console/app.exe" "$payloads/large/app.exe"
"$packer" build "$payloads/large" --main app.exe -o "$output/large.exe" --level 1 --quiet
