#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, packs the demo
# application into one executable with travek-pack and runs it under Wine.
# Arguments are passed to the demo (try: --exit 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
bash "$root/scripts/build.sh"
exe="$build/demo/travek-demo.exe"
mkdir -p "$build/demo"
echo
echo "== Packing $build/target/examples/demo-app into $exe"
"$build/bin/travek-pack" build "$build/target/examples/demo-app" --main demo.dll -o "$exe" \
  --name "Travek Demo" --description "Travek demo application"
echo
echo "== Running it under Wine: $exe hello \"two words\" $*"
echo
export TRAVEK_WINEPREFIX="$build/target/wineprefix"
set +e
"$root/scripts/wine-run.sh" "$exe" hello "two words" "$@"
status=$?
set -e
echo
echo "== The demo ended with exit code $status (the launcher passes the application's code through)."
WINEPREFIX="$TRAVEK_WINEPREFIX" wineserver -k 2>/dev/null || true
exit $status
