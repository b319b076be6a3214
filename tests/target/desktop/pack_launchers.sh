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
