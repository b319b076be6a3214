#!/usr/bin/env bash
# Builds everything and runs every test: the layering check of the built
# objects, the host tests, then the Wine tests with one warm Wine prefix for
# the whole run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
bash "$root/scripts/build.sh"
export TRAVEK_WINEPREFIX="$build/target/wineprefix"
stop_wine() { WINEPREFIX="$TRAVEK_WINEPREFIX" wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
status=0
# The sources keep one way: no use up the layers, no circle between files.
python3 "$root/scripts/check_layers.py" --build "$build" || status=1
ctest --test-dir "$build/host" --output-on-failure -j "$(nproc)" || status=1
# Few at a time: under heavy load Wine now and then refuses a process start.
ctest --test-dir "$build/target" --output-on-failure -j 4 || status=1
exit $status
