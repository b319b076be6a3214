#!/usr/bin/env bash
# Packs the marks payload twice: under the default spec, whose dead runs'
# folders later runs collect, and under a spec whose only identity token is
# {PID}, whose name comes again when a process id does.
# Usage: pack_launchers.sh PACKER PAYLOADS_DIR OUTPUT_DIR
set -euo pipefail
packer=$1 payloads=$2 output=$3
rm -rf "$output"
mkdir -p "$output"
"$packer" build "$payloads/small" --main main.dll -o "$output/default.exe" --quiet
"$packer" build "$payloads/small" --main main.dll -o "$output/pid.exe" --target-dir '{TEMP}\app_{PID}' --quiet
