#!/usr/bin/env bash
# The long mutation run: 10,000 corrupt variants of a valid attached data
# file (COUNT and SEED to change it), each built into a launcher and run under
# Wine with a time limit; prints the count of each outcome, crashes, hangs
# and directories left behind. Exits 1 when any run breaks the rule.
# TRAVEK_BUILD_DIR picks the build directory (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
count=${COUNT:-10000} seed=${SEED:-7}
TRAVEK_BUILD_DIR=$build bash "$root/scripts/build.sh" >/dev/null
export TRAVEK_WINEPREFIX="$build/target/wineprefix"
stop_wine() { WINEPREFIX="$TRAVEK_WINEPREFIX" wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
target="$build/target/tests/target/robustness"
bash "$root/tests/target/robustness/run_mutations.sh" "$build/bin/travek-pack" "$target/mutant_runner.exe" \
  "$target/robustness/payloads/small" "$target/robustness/long_mutations" "$count" "$seed" 1000
