#!/usr/bin/env bash
# Packs three payloads under one kept spec: "first", "second" (the same with
# one file changed and one added) and "large" (long enough to unpack that a
# run can be stopped in the middle).
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR MAKE_LARGE_PAYLOAD
set -euo pipefail
packer=$1 payloads=$2 output=$3 make_large=$4
spec='{TEMP}\travek_kept'
rm -rf "$output" "$payloads/second"
mkdir -p "$output"
cp -r "$payloads/first" "$payloads/second"
printf 'notes of the second build\n' > "$payloads/second/data/notes.txt"
printf 'only in the second build\n' > "$payloads/second/data/added.txt"
if [ ! -f "$payloads/large/data/group19/file01499.bin" ]; then
  python3 "$make_large" "$payloads/large" 1500
fi
cp "$payloads/first/main.dll" "$payloads/large/main.dll"
for name in first second; do
  "$packer" build "$payloads/$name" --main main.dll -o "$output/$name.exe" --target-dir "$spec" --quiet
done
"$packer" build "$payloads/large" --main main.dll -o "$output/large.exe" --target-dir "$spec" --level 1 --quiet
