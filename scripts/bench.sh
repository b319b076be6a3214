#!/usr/bin/env bash
# The bench: builds a payload shaped like the real application from files on
# this machine, packs it and measures the launcher against bounds measured in
# the same run. Prints one table of ratios and writes it to
# <build>/bench/bench.csv. TRAVEK_BUILD_DIR picks the build directory
# (default: build); RUNS the repetitions of each timing (default 3): the table
# shows each figure's median with the lowest and highest run beside it. For
# figures to quote, run RUNS=5 on a quiet machine (nothing else building or
# running Wine): the spread shows how far a median can be trusted. The short
# starts and the pair with a held dead folder run five times in each round, the
# pairs with dead folders and with earlier versions three times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${TRAVEK_BUILD_DIR:-$root/build}")
runs=${RUNS:-3}
out="$build/bench"
TRAVEK_BUILD_DIR=$build bash "$root/scripts/build.sh" >/dev/null
mkdir -p "$out"
export TRAVEK_WINEPREFIX="$out/wineprefix"
# In a virtual machine an idle CPU halts, and waking it for a round trip to
# Wine's server costs more than the request, and varies by as much. HOLD_IDLE=1
# (as root) keeps the CPUs out of their deep idle states while the bench runs,
# by a request held on /dev/cpu_dma_latency as latency benchmarks do: the
# programs' own work then shows, with a far smaller spread, and every figure
# and its bound still run under the same machine. By default the machine's own
# idle states stay.
idle_holder=
if [ -n "${HOLD_IDLE:-}" ]; then
  [ -w /dev/cpu_dma_latency ] || { echo "bench: HOLD_IDLE needs /dev/cpu_dma_latency (root)" >&2; exit 1; }
  # A process of its own holds the request: no Wine process inherits it.
  bash -c 'exec 8>/dev/cpu_dma_latency && printf 0x0 >&8 && exec sleep infinity' </dev/null >/dev/null 2>&1 &
  idle_holder=$!
fi
stop_wine() {
  WINEPREFIX="$TRAVEK_WINEPREFIX" wineserver -k 2>/dev/null || true
  [ -z "$idle_holder" ] || kill "$idle_holder" 2>/dev/null || true
  [ -z "${holder:-}" ] || kill "$holder" 2>/dev/null || true
}
trap stop_wine EXIT
packer="$build/bin/travek-pack"
win() { printf 'Z:%s' "${1//\//\\}"; }
wine_run() { bash "$root/scripts/wine-run.sh" "$@"; }
now_ns() { date +%s%N; }

echo "building the bench programs" >&2
cmake -S "$root/bench" -B "$out/programs" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTRAVEK_ZSTD_LIBRARY="$build/lib/travek/libzstd.a" -DTRAVEK_LAUNCHER_LIBRARY="$build/lib/travek/libtravek_launcher.a" -DTRAVEK_ZSTD_INCLUDE="$build/target/_zstd/source/lib" >/dev/null
cmake --build "$out/programs" >/dev/null
g++ -O2 -std=c++20 -o "$out/native_unpack" "$root/bench/native_unpack.cpp"
programs="$out/programs"

echo "making the payloads" >&2
python3 "$root/bench/make_payload.py" "$out/app" "$programs/bench_probe.dll" >&2
python3 "$root/bench/make_payload.py" "$out/app10" "$programs/bench_probe.dll" --copies 10 >&2
mkdir -p "$out/tiny" && cp "$programs/bench_probe.dll" "$out/tiny/main.dll"
python3 "$root/bench/make_small_files.py" "$out/small" "$programs/bench_probe.dll" >&2
python3 "$root/bench/make_small_files.py" "$out/small_flat" "$programs/bench_probe.dll" --per-folder 0 >&2
# Six versions of one product: the bench payload and a line naming the
# version, so that each build's digest differs as an update's does.
for v in 1 2 3 4 5 6; do
  rm -rf "$out/app_v$v" && cp -al "$out/app" "$out/app_v$v" && printf 'version %s\n' "$v" > "$out/app_v$v/version.txt"
done

echo "packing" >&2
results="$out/results.txt"
: > "$results"
record() { echo "$1=$2" >> "$results"; }
record cpu_idle "$([ -n "$idle_holder" ] && echo 'held out of deep idle' || echo "the machine's own idle states")"
# Runs a command; prints its wall time and the CPU time of all its threads, in ns.
timed() {
  python3 -c 'import resource, subprocess, sys, time
def cpu():
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime
before, start = cpu(), time.monotonic_ns()
status = subprocess.run(sys.argv[1:]).returncode
print(time.monotonic_ns() - start, int((cpu() - before) * 1e9))
sys.exit(status)' "$@"
}
# The attached data alone and the whole launcher, in turns and each first
# every other time, so that both see the same machine: the launcher's extra
# cost is completing the image. CPU time shows that cost on a busy machine too.
time_pack() {
  read -r wall cpu < <(timed "$packer" pack "$out/app" --main main.dll -o "$out/app.attached" --quiet)
  record packer_ns "$wall"
  record packer_cpu_ns "$cpu"
}
time_build() {
  read -r wall cpu < <(timed "$packer" build "$out/app" --main main.dll -o "$out/app.exe" --quiet)
  record build_ns "$wall"
  record build_cpu_ns "$cpu"
}
# The same build with the compiler's run-time folders to search: the import
# walk must not show in the time.
search_dirs=(--search-dir "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
             --search-dir /usr/x86_64-w64-mingw32/lib)
time_build_search() {
  read -r wall cpu < <(timed "$packer" build "$out/app" --main main.dll -o "$out/app_search.exe" --quiet \
    "${search_dirs[@]}" 2>/dev/null)
  record build_search_ns "$wall"
}
for ((i = 0; i < runs; i++)); do
  if ((i % 2)); then time_build && time_pack && time_build_search; else time_build_search && time_pack && time_build; fi
done
# Ctrl+C in a level-19 pack: the time from the signal to the packer's end.
for ((i = 0; i < runs; i++)); do
  "$packer" pack "$out/app" --main main.dll -o "$out/stopped.attached" --quiet --level 19 2>/dev/null &
  pid=$!
  sleep 2
  start=$(now_ns)
  kill -INT "$pid"
  wait "$pid" || true
  record packer_stop_ns "$(($(now_ns) - start))"
  left=$(find "$out" -maxdepth 1 -name '*stopped.attached*')
  [ -z "$left" ] || echo "warning: the stopped pack left $left" >&2
done
size=$(stat -c %s "$out/app.attached")
tail -c +4 "$out/app.attached" | head -c $((size - 12)) > "$out/app.zst"
zstd -q -d -c "$out/app.zst" > "$out/app.entries"
for ((i = 0; i < runs; i++)); do
  start=$(now_ns)
  zstd -q -19 -T0 -f "$out/app.entries" -o "$out/app.entries.zst"
  record zstd19_ns "$(($(now_ns) - start))"
done
record packer_bytes "$(stat -c %s "$out/app.zst")"
record zstd19_bytes "$(stat -c %s "$out/app.entries.zst")"
record window_bytes "$("$packer" list --verbose "$out/app.attached" | sed -n 's/.*window \([0-9]*\) bytes.*/\1/p')"
"$packer" build "$out/tiny" --main main.dll -o "$out/tiny.exe" --quiet
"$packer" pack "$out/small" --main main.dll -o "$out/small.attached" --quiet
"$packer" build --attached-data "$out/small.attached" -o "$out/small.exe" --quiet
"$packer" pack "$out/small_flat" --main main.dll -o "$out/small_flat.attached" --quiet
"$packer" build --attached-data "$out/small_flat.attached" -o "$out/small_flat.exe" --quiet
# The parent's memory bound counts the unpacking's ring, read from its one definition.
record ring_bytes "$(($(sed -n 's/^constexpr size_t kRingBytesLimit = \([0-9]*\)u << 20;.*/\1/p' \
  "$root/payload/entry_pipeline.h") << 20))"
"$packer" build --attached-data "$out/app.attached" -o "$out/app_kept.exe" --target-dir '{TEMP}\travek_kept' --quiet
"$packer" build "$out/app" --main main.dll -o "$out/app_l3.exe" --level 3 --quiet
"$packer" build "$out/app10" --main main.dll -o "$out/app10_l3.exe" --level 3 --quiet
# One product's kept folders side by side, one per version.
for v in 1 2 3 4 5 6; do
  "$packer" build "$out/app_v$v" --main main.dll -o "$out/app_v$v.exe" --level 3 --quiet --name BenchApp \
    --company BenchCo --version "$v.0.0.0" --target-dir '{TEMP}\{COMPANY}\{PRODUCT}\{VERSION}' \
    2> >(grep -v '^travek-pack: warning' >&2)
done

echo "running under Wine" >&2
wine_run "$(win "$programs/bench_driver.exe")" -- "$(win "$programs/plain_loader.exe")" "$(win "$out/tiny/main.dll")" >/dev/null
# One run of a launcher: the probe's times and the driver's, one key=value each.
launcher_run() {  # EXE TAG [TEMP]
  local temp=${3:-$out/temp_$2} result="$out/result_$2.txt"
  [ -n "${3:-}" ] || rm -rf "$temp"
  rm -f "$result" && mkdir -p "$temp"
  wine_run "$(win "$programs/bench_driver.exe")" "TMP=$(win "$temp")" "TEMP=$(win "$temp")" \
    "BENCH_RESULT=$(win "$result")" -- "$(win "$1")" | tr -d '\r' | sed "s/^/$2_/" >> "$results"
  sed "s/^/$2_/" "$result" >> "$results"
  # Planted folders may stay (a run collects only while its child runs); its own never.
  local left
  left=$(ls -A "$temp" | grep -v '^onefile_1_00000[0-9]_AAAAAAAAAAA' || true)
  [ -z "$left" ] || echo "warning: $1 left $left" >&2
  [ -n "${3:-}" ] || rm -rf "$temp"
}
# A run of a launcher with a kept directory, in a temporary folder kept
# between runs: the first (cold) unpacks, the next (warm) reuse it.
kept_run() {  # EXE TAG [TEMP]
  local temp=${3:-$out/temp_kept} result="$out/result_$2.txt"
  rm -f "$result" && mkdir -p "$temp"
  wine_run "$(win "$programs/bench_driver.exe")" "TMP=$(win "$temp")" "TEMP=$(win "$temp")" \
    "BENCH_RESULT=$(win "$result")" -- "$(win "$1")" | tr -d '\r' | sed "s/^/$2_/" >> "$results"
  sed "s/^/$2_/" "$result" >> "$results"
}
# Ten dead runs' folders in the temporary folder, as runs whose parents were
# killed leave them: each a whole unpacked tree with its mark beside it,
# bound to the folder as the launcher binds it (bench/plant_run_mark.cpp). The
# run collects them while its child runs; those it took are planted again
# before the next.
plant_dead_folders() {  # TEMP
  local n folders=()
  for n in 0 1 2 3 4 5 6 7 8 9; do
    [ -e "$1/onefile_1_00000${n}_AAAAAAAAAAA" ] || cp -r "$out/bound_target" "$1/onefile_1_00000${n}_AAAAAAAAAAA"
    folders+=("$(win "$1/onefile_1_00000${n}_AAAAAAAAAAA")")
  done
  wine_run "$(win "$programs/plant_run_mark.exe")" "${folders[@]}" </dev/null
  sync  # written out first, as earlier runs' folders are: the run then meets a quiet disk
}
# A run whose figures nobody reads: it leaves a kept folder for the runs after.
untimed_run() {  # EXE TEMP
  mkdir -p "$2"
  wine_run "$(win "$programs/bench_driver.exe")" "TMP=$(win "$2")" "TEMP=$(win "$2")" -- "$(win "$1")" >/dev/null
}
# The five earlier versions' kept folders beside version 6's, each as its own
# launcher left it. A start may prune them: one that is not as it was made is
# made again, by its own launcher in a folder of its own (where no other
# version's start can prune it), and moved in beside the others.
versions_parent="$out/temp_versions/BenchCo/BenchApp"
listing_of() { (cd "$1" && find . -printf '%P %y %s %T@\n' | sort | md5sum); }
plant_earlier_versions() {
  local v seed made=
  for v in 1 2 3 4 5; do
    if [ -d "$versions_parent/$v.0.0.0" ] &&
      [ "$(listing_of "$versions_parent/$v.0.0.0")" = "$(cat "$out/listing_v$v")" ]; then
      continue
    fi
    seed="$out/seed_v$v"
    rm -rf "$seed" "$versions_parent/$v.0.0.0"*
    untimed_run "$out/app_v$v.exe" "$seed"
    listing_of "$seed/BenchCo/BenchApp/$v.0.0.0" > "$out/listing_v$v"
    mv "$seed/BenchCo/BenchApp/$v.0.0.0"* "$versions_parent/"
    rm -rf "$seed"
    made=1
  done
  # Written out first, as earlier versions' folders are; without a new one the
  # two sides of the pair start alike.
  [ -z "$made" ] || sync
}
# One dead run's folder that no run can remove: its file held open, without
# delete sharing, by another program for the whole bench.
held_folder="$out/temp_held/onefile_1_000000_AAAAAAAAAAA"
plant_held_folder() {
  mkdir -p "$held_folder"
  [ -e "$held_folder/main.dll" ] || cp "$out/tiny/main.dll" "$held_folder/main.dll"
  wine_run "$(win "$programs/plant_run_mark.exe")" "$(win "$held_folder")" </dev/null
}
holder=
hold_dead_folder() {
  plant_held_folder
  rm -f "$out/held_ready"
  # Detached from our streams, as every program a test leaves running.
  wine_run "$(win "$programs/hold_file.exe")" "$(win "$held_folder/main.dll")" "$(win "$out/held_ready")" \
    </dev/null >/dev/null 2>&1 &
  holder=$!
  local tries
  for ((tries = 0; tries < 300; tries++)); do [ -e "$out/held_ready" ] && return; sleep 0.1; done
  echo "bench: the file holder did not start" >&2
  exit 1
}
release_dead_folder() {
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  holder=
}
# The measurements, one function each, so that a figure and its bound can run
# side by side.
run_app() { launcher_run "$out/app.exe" app; }
run_tiny() { launcher_run "$out/tiny.exe" tiny; }
run_small() { launcher_run "$out/small.exe" small; }
run_kept_warm() { kept_run "$out/app_kept.exe" kept_warm; }
run_versions_with() {
  plant_earlier_versions
  kept_run "$out/app_v6.exe" versions_with "$out/temp_versions"
}
run_versions_none() { kept_run "$out/app_v6.exe" versions_none "$out/temp_versions_none"; }
run_tiny_held() {
  [ -e "$held_folder/main.dll" ] || echo "warning: the held dead folder was removed" >&2
  plant_held_folder
  launcher_run "$out/tiny.exe" tiny_held "$out/temp_held"
}
run_tiny_clean() { launcher_run "$out/tiny.exe" tiny_clean; }
run_with_none() { launcher_run "$out/app.exe" app_clean; }
run_with_dead() {
  mkdir -p "$out/temp_dead" && plant_dead_folders "$out/temp_dead"
  launcher_run "$out/app.exe" app_dead "$out/temp_dead"
}
run_bound() {
  rm -rf "$out/bound_target"
  wine_run "$(win "$programs/bench_driver.exe")" -- "$(win "$programs/bound_unpack.exe")" "$(win "$out/app.attached")" \
    "$(win "$out/bound_target")" | tr -d '\r' | sed 's/^/bound_/' >> "$results"
}
run_bound_small() {  # [TAG]
  local tag=${1:-small}
  rm -rf "$out/bound_$tag"
  wine_run "$(win "$programs/bench_driver.exe")" -- "$(win "$programs/bound_unpack.exe")" \
    "$(win "$out/$tag.attached")" "$(win "$out/bound_$tag")" | tr -d '\r' | sed "s/^/bound_${tag}_/" >> "$results"
  rm -rf "$out/bound_$tag"
}
run_small_flat() { launcher_run "$out/small_flat.exe" small_flat; }
run_bound_small_flat() { run_bound_small small_flat; }
# The bound of one frame's extraction: a process start and the decoding alone.
run_decode() {
  wine_run "$(win "$programs/bench_driver.exe")" -- "$(win "$programs/decode_only.exe")" "$(win "$out/app.attached")" |
    tr -d '\r' | sed 's/^/decode_only_/' >> "$results"
}
# The two-process floor: a program that starts itself once, whose child
# loads the same DLL; as a console program, and as a GUI program with the
# launcher's manifest. With --list its parent lists the kept folder's
# folders that hold files on a thread while the child starts, as a warm start
# checks them: each folder's listing ends once it has shown its files.
run_floor_program() {  # PROGRAM TAG ARGS...
  local program=$1 tag=$2
  shift 2
  rm -f "$out/result_floor.txt"
  wine_run "$(win "$programs/bench_driver.exe")" "BENCH_RESULT=$(win "$out/result_floor.txt")" -- \
    "$(win "$programs/$program.exe")" "$@" | tr -d '\r' | sed "s/^/${tag}_/" >> "$results"
  sed "s/^/${tag}_/" "$out/result_floor.txt" >> "$results"
}
run_floor() { run_floor_program two_process_floor floor_tiny "$(win "$out/tiny/main.dll")"; }
run_floor_gui() { run_floor_program two_process_floor_gui floor_gui_tiny "$(win "$out/tiny/main.dll")"; }
run_floor_warm() {
  run_floor_program two_process_floor_gui floor_warm --list "$(win "$out/kept_folders.txt")" \
    "$(win "$out/temp_kept/travek_kept/main.dll")"
}
list_kept_folders() {
  find "$out/temp_kept/travek_kept" -type f -printf '%h\n' | sort | uniq -c |
    while read -r count folder; do printf '%s %s\r\n' "$count" "$(win "$folder")"; done > "$out/kept_folders.txt"
}
# The bare application: the same DLL loaded and called by a plain program.
run_plain() {  # DLL
  local tag=plain_$(basename "$(dirname "$1")")
  rm -f "$out/result_plain.txt"
  wine_run "$(win "$programs/bench_driver.exe")" "BENCH_RESULT=$(win "$out/result_plain.txt")" -- \
    "$(win "$programs/plain_loader.exe")" "$(win "$1")" | tr -d '\r' | sed "s/^/${tag}_/" >> "$results"
  sed "s/^/${tag}_/" "$out/result_plain.txt" >> "$results"
}
run_plain_tiny() { run_plain "$out/tiny/main.dll"; }
# Runs the measurements given in turns, ROUNDS times over, each round starting
# one further along: every figure then runs beside its bound, each first as
# often as the others, so a slow moment of the machine slows both. A figure's
# Nth run and its bound's Nth run come from one turn, which the report's
# paired ratio uses.
in_turns() {  # ROUNDS OFFSET MEASUREMENT...
  local rounds=$1 offset=$2
  shift 2
  local count=$# r k
  local measurements=("$@")
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < count; k++)); do
      "${measurements[$(((offset + r + k) % count))]}"
    done
  done
}
# The short starts take ~0.1 s against the machine's swings of as much: each
# round takes them five times over, the dead-folder pair (two starts of 176
# MB) and the versions pair three times.
short_rounds=5
dead_rounds=3
# Version 6's kept folder, alone and with the five earlier ones beside it.
rm -rf "$out/temp_versions" "$out/temp_versions_none"
untimed_run "$out/app_v6.exe" "$out/temp_versions_none"
untimed_run "$out/app_v6.exe" "$out/temp_versions"
rm -rf "$out/temp_held"
hold_dead_folder
for ((i = 0; i < runs; i++)); do
  in_turns 1 "$i" run_app run_bound run_decode
  in_turns 1 "$i" run_small run_bound_small
  in_turns 1 "$i" run_small_flat run_bound_small_flat
  rm -rf "$out/temp_kept"
  kept_run "$out/app_kept.exe" kept_cold
  list_kept_folders
  in_turns "$short_rounds" "$i" run_tiny run_floor run_floor_gui run_plain_tiny run_kept_warm run_floor_warm
  in_turns "$short_rounds" "$i" run_tiny_held run_tiny_clean
  [ "$(ls -A "$out/temp_kept")" = travek_kept ] || echo "warning: the kept runs left $(ls -A "$out/temp_kept")" >&2
  # The clean-up's bounds, each on a tree as the launcher writes it (a kept
  # folder's first start): the cheapest Win32 removal walk under Wine, then
  # rm -rf of a second such tree.
  wine_run "$(win "$programs/bench_driver.exe")" -- "$(win "$programs/win32_remove.exe")" \
    "$(win "$out/temp_kept/travek_kept")" | tr -d '\r' | sed 's/^/walk_/' >> "$results"
  [ ! -e "$out/temp_kept/travek_kept" ] || echo "warning: the Win32 walk left $out/temp_kept/travek_kept" >&2
  rm -rf "$out/temp_kept"
  kept_run "$out/app_kept.exe" kept_rewritten
  start=$(now_ns)
  rm -rf "$out/temp_kept/travek_kept"
  record launcher_tree_remove_ns "$(($(now_ns) - start))"
  rm -rf "$out/temp_kept"
  # The bound natively: the same frame decoded and written by a Linux program.
  rm -rf "$out/native_target"
  start=$(now_ns)
  zstd -q -d -c "$out/app.zst" | "$out/native_unpack" "$out/native_target"
  record native_unpack_ns "$(($(now_ns) - start))"
  start=$(now_ns)
  rm -rf "$out/native_target"
  record native_remove_ns "$(($(now_ns) - start))"
  run_plain "$out/bound_target/main.dll"
  in_turns "$dead_rounds" "$i" run_with_dead run_with_none
  in_turns "$dead_rounds" "$i" run_versions_with run_versions_none
done
release_dead_folder
left=$(ls -A "$out/temp_versions_none/BenchCo/BenchApp" | grep -v '^6\.0\.0\.0' || true)
[ -z "$left" ] || echo "warning: version 6's runs left $left" >&2
rm -rf "$out/temp_dead" "$out/temp_held" "$out/temp_versions" "$out/temp_versions_none"

echo "sampling memory" >&2
for exe in app tiny app_l3 app10_l3; do
  temp="$out/temp_memory" && rm -rf "$temp" && mkdir -p "$temp"
  sample=$(python3 "$root/bench/sample_memory.py" "$exe.exe" -- bash "$root/scripts/wine-run.sh" \
    "$(win "$programs/bench_driver.exe")" "TMP=$(win "$temp")" "TEMP=$(win "$temp")" -- "$(win "$out/$exe.exe")")
  record "memory_$exe" "$sample"
  rm -rf "$temp"
done
rm -rf "$out/bound_target"
python3 "$root/bench/report.py" "$results" "$out/bench.csv"

# --- The main program: the tiny payload with an executable as its main file,
# against the same payload with the main DLL (a report), and against the floor
# of a program that starts that executable and waits (goal <= 1.10). A block
# of its own: its programs, its runs in turns and its rows, after the table.
echo "measuring the main program" >&2
mkdir -p "$out/tiny_program" && cp "$programs/bench_probe_program.exe" "$out/tiny_program/app.exe"
"$packer" build "$out/tiny_program" --main app.exe -o "$out/tiny_program.exe" --quiet
program_results="$out/program_results.txt"
: > "$program_results"
program_run() {  # TAG PROGRAM [ARGS...]: one run through the driver, in a temporary folder of its own
  local tag=$1 temp="$out/temp_program" result="$out/result_program.txt"
  shift
  rm -rf "$temp" "$result" && mkdir -p "$temp"
  wine_run "$(win "$programs/bench_driver.exe")" "TMP=$(win "$temp")" "TEMP=$(win "$temp")" \
    "BENCH_RESULT=$(win "$result")" -- "$@" | tr -d '\r' | sed "s/^/${tag}_/" >> "$program_results"
  [ -z "$(ls -A "$temp")" ] || echo "warning: $tag left $(ls -A "$temp")" >&2
  rm -rf "$temp"
}
run_program_launcher() { program_run program_launcher "$(win "$out/tiny_program.exe")"; }
run_dll_launcher() { program_run dll_launcher "$(win "$out/tiny.exe")"; }
run_program_floor() { program_run program_floor "$(win "$programs/program_floor.exe")" "$(win "$out/tiny_program/app.exe")"; }
for ((i = 0; i < runs; i++)); do
  in_turns "$short_rounds" "$i" run_program_launcher run_dll_launcher run_program_floor
done
python3 - "$program_results" "$out/bench_main_program.csv" <<'PYTHON'
import collections, csv, statistics, sys
values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    key, _, value = line.rstrip("\n").partition("=")
    values[key].append(value)
def whole(tag):
    return [(int(e) - int(s)) / 1e4 for s, e in zip(values[tag + "_driver_start"], values[tag + "_driver_end"])]
program, dll, floor = whole("program_launcher"), whole("dll_launcher"), whole("program_floor")
rows = [("whole run, tiny payload: main program / main DLL", program, dll, "report"),
        ("whole run, tiny main program: launcher / program floor", program, floor, "<= 1.10")]
with open(sys.argv[2], "w", newline="") as f:
    writer = csv.writer(f)
    writer.writerow(["figure", "measured", "bound", "unit", "ratio", "paired_ratio", "goal"])
    for name, measured, bound, goal in rows:
        m, b = statistics.median(measured), statistics.median(bound)
        paired = statistics.median(x / y for x, y in zip(measured, bound))
        writer.writerow([name, f"{m:.3f}", f"{b:.3f}", "ms", f"{m / b:.3f}", f"{paired:.3f}", goal])
        print(f"{name:62} {m:10.1f}ms {b:10.1f}ms {m / b:7.3f} {paired:7.3f}  {goal}")
print(f"(medians of {len(program)} runs each, in turns; written to {sys.argv[2]})")
PYTHON
