#!/usr/bin/env bash
# The mutation run: corrupt variants of a valid attached data file, each built
# into a launcher and run under Wine with a time limit, then sorted into
# outcomes. Cases are made, built and run in batches, so that a long run
# keeps only one batch of launchers on disk.
# Usage: run_mutations.sh PACKER RUNNER_EXE PAYLOAD_DIR WORK_DIR COUNT [SEED] [BATCH]
set -euo pipefail
packer=$1 runner=$2 payload=$3 work=$4 count=$5 seed=${6:-7} batch=${7:-1000}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
jobs=$(nproc)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$work"
mkdir -p "$work"
"$packer" pack "$payload" --main main.dll -o "$work/valid.attached" --quiet
pairs=()
for ((first = 0; first < count; first += batch)); do
  size=$((count - first < batch ? count - first : batch))
  dir="$work/batch_$first"
  mkdir -p "$dir/launchers"
  python3 "$here/make_mutants.py" "$work/valid.attached" "$dir/cases" --seed "$seed" --first "$first" --count "$size"
  find "$dir/cases" -name '*.attached' -printf '%f\n' |
    xargs -P "$jobs" -I{} sh -c '"$1" build --attached-data "$2/cases/$3" -o "$2/launchers/$(basename "$3" .attached).exe" --unchecked --quiet' \
      _ "$packer" "$dir" {}
  # Wine: a run of this size ends within seconds; 60 s marks a hang.
  bash "$root/scripts/wine-run.sh" "$runner" "$(windows_path "$dir/launchers")" "$(windows_path "$dir/results.tsv")" \
    "$(windows_path "$dir/work")" 8 60000
  rm -rf "$dir/launchers" "$dir/work"
  find "$dir/cases" -name '*.attached' -delete
  pairs+=("$dir/cases/cases.tsv" "$dir/results.tsv")
done
python3 "$here/classify_runs.py" "${pairs[@]}"
