#!/usr/bin/env bash
# One silent guard of each area, and the spec expansion failure, run under a
# relay trace of every call into the system: each ends with code 3 through
# TerminateProcess, and no call that can bring up a dialog or a runtime
# error text (abort, raise, MessageBox*) appears.
# usage: guard_endings.sh WINE_RUN WORK_DIR NAME=EXE...
set -uo pipefail
wine_run=$1 work=$2
shift 2
declare -A exe
for pair in "$@"; do exe[${pair%%=*}]=${pair#*=}; done
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

# area | test program | self case | environment
cases=(
  "bounded strings|bounded_string|wide_append_past_capacity|"
  "spec tokens|directory_spec|token_value_past_capacity|"
  "run identity|run_identity|print_process_id|TRAVEK_ONEFILE_PARENT=12a"
  "path normalization|normalization|final_path_past_capacity|"
  "child command line|child_command_line|command_line_of_length|TEST_LENGTH=32768"
  "entry paths|extraction|build_target_path|TRAVEK_TEST_UNITS=4096"
  "error reporting: guard|error_reporting|silent_guard|"
  "error reporting: spec expansion|error_reporting|spec_expansion_failure|"
)

failures=0
index=0
for row in "${cases[@]}"; do
  IFS='|' read -r area program name environment <<<"$row"
  index=$((index + 1))
  trace="trace_$index.txt"
  # The relay trace goes to the Unix standard error, with the program's own.
  env $environment TRAVEK_WINEDEBUG=+relay "$wine_run" "${exe[$program]}" --case "$name" \
    </dev/null >"out_$index.txt" 2>"$trace"
  code=$?
  problems=()
  [ "$code" -eq 3 ] || problems+=("exit code $code, not 3")
  grep -q 'Call KERNEL32\.TerminateProcess(ffffffffffffffff,00000003)' "$trace" ||
    problems+=("no TerminateProcess of itself with code 3 in the trace")
  if grep -Eq 'Call [A-Za-z0-9_]+\.(abort|raise|MessageBox[A-Za-z]*)\(' "$trace"; then
    problems+=("$(grep -Eo 'Call [A-Za-z0-9_]+\.(abort|raise|MessageBox[A-Za-z]*)\(' "$trace" | head -1)")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $area ($name)"
  else
    failures=$((failures + 1))
    echo "FAILED: $area ($name): ${problems[*]} (trace: $work/$trace)"
  fi
done
exit $((failures > 0))
