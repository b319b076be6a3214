#!/usr/bin/env bash
# Packs the robustness payloads: the small one at the packer's default, the
# large one (Ctrl+C while unpacking) and the one of 6,000 small files (Ctrl+C
# while the writer threads take many files at once) at a fast level.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$output"
mkdir -p "$output"
"$packer" build "$payloads/small" --main main.dll -o "$output/small.exe" --quiet
if [ ! -f "$payloads/large/data/group39/file03999.bin" ]; then
  python3 "$here/make_large_payload.py" "$payloads/large"
fi
cp "$payloads/small/main.dll" "$payloads/large/main.dll"
"$packer" build "$payloads/large" --main main.dll -o "$output/large.exe" --level 1 --quiet
if [ ! -f "$payloads/many/data/group39/file05999.bin" ]; then
  python3 "$here/make_large_payload.py" "$payloads/many" 6000 4096
fi
cp "$payloads/small/main.dll" "$payloads/many/main.dll"
"$packer" build "$payloads/many" --main main.dll -o "$output/many.exe" --level 1 --quiet
