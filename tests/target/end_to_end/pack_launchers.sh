#!/usr/bin/env bash
# Packs every payload folder into a launcher of the same name.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
rm -rf "$output"
mkdir -p "$output"
for payload in "$payloads"/*/; do
  name=$(basename "$payload")
  "$packer" build "$payload" --main main.dll -o "$output/$name.exe" --quiet
done
# One launcher below a folder whose name has a blank.
mkdir -p "$output/folder with blank"
cp "$output/probe.exe" "$output/folder with blank/probe.exe"
# A payload cut off in the middle of its frame: the parent fails while unpacking.
"$packer" pack "$payloads/probe" --main main.dll -o "$output/probe.attached"
size=$(stat -c %s "$output/probe.attached")
head -c $((size / 2)) "$output/probe.attached" > "$output/truncated.attached"
"$packer" build --attached-data "$output/truncated.attached" -o "$output/truncated.exe" --quiet
