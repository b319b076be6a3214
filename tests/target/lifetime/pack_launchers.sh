#!/usr/bin/env bash
# Packs the lifetime payloads: the small one at the packer's default, the
# large one (a parent killed while it unpacks) at a fast level.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR LARGE_PAYLOAD_SCRIPT
set -euo pipefail
packer=$1 payloads=$2 output=$3 make_large=$4
rm -rf "$output"
mkdir -p "$output"
"$packer" build "$payloads/small" --main main.dll -o "$output/small.exe" --quiet
if [ ! -f "$payloads/large/data/group39/file03999.bin" ]; then
  python3 "$make_large" "$payloads/large"
fi
cp "$payloads/small/main.dll" "$payloads/large/main.dll"
"$packer" build "$payloads/large" --main main.dll -o "$output/large.exe" --level 1 --quiet
