#!/usr/bin/env bash
# Packs the identity payload as a GUI and a console launcher, and a large
# one (a parent killed while it unpacks) at a fast level.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
rm -rf "$output"
mkdir -p "$output"
"$packer" build "$payloads/small" --main main.dll -o "$output/gui.exe" --quiet
"$packer" build "$payloads/small" --main main.dll -o "$output/console.exe" --console --quiet
mkdir -p "$payloads/large/data"
cp "$payloads/small/main.dll" "$payloads/large/main.dll"
cp "$payloads/small/data/notes.txt" "$payloads/large/data/notes.txt"
# Random bytes do not compress: unpacking them takes a while at any level.
[ -f "$payloads/large/data/random.bin" ] || head -c 33554432 /dev/urandom > "$payloads/large/data/random.bin"
"$packer" build "$payloads/large" --main main.dll -o "$output/large.exe" --level 1 --quiet
