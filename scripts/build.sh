#!/usr/bin/env bash
# Builds both halves: the host tree (the packer) and the target tree (the
# launcher library, libzstd for Windows and the Wine tests).
# TRAVEK_BUILD_DIR picks the build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
cmake -S "$root" -B "$build/target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTRAVEK_OUTPUT_DIR="$build" >/dev/null
cmake --build "$build/target" -j "$jobs"
cmake -S "$root" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRAVEK_OUTPUT_DIR="$build" >/dev/null
cmake --build "$build/host" -j "$jobs"
