#!/usr/bin/env bash
# Builds both halves: the target tree (the launcher library, libzstd for
# Windows, the Wine tests and the demo) and the host tree (the packer).
# TRAVEK_BUILD_DIR picks the build directory (default: build). The compiler's
# output goes to <build>/build.log and is shown only when a step fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
bash "$root/scripts/install-deps.sh"
jobs=$(nproc)
mkdir -p "$build"
log="$build/build.log"
: > "$log"

step() {
  local what=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "Build failed while $what; the end of $log:" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

echo "Building the launcher for Windows and the packer in $build ..."
step "configuring the Windows build" cmake -S "$root" -B "$build/target" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DTRAVEK_OUTPUT_DIR="$build"
step "building for Windows" cmake --build "$build/target" -j "$jobs"
step "configuring the host build" cmake -S "$root" -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRAVEK_OUTPUT_DIR="$build"
step "building the packer" cmake --build "$build/host" -j "$jobs"
echo "Built: $build/bin/travek-pack"
