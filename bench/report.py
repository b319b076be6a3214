#!/usr/bin/env python3
"""Turns the bench's raw key=value results into the table of ratios, printed
and written as CSV. Each figure is the median of its runs, with the spread
(the lowest and highest run) beside it. A row without a goal is a report.
usage: report.py RESULTS.txt OUT.csv"""
import collections
import csv
import json
import statistics
import sys

values = collections.defaultdict(list)
for line in open(sys.argv[1]):
    key, _, value = line.rstrip("\n").partition("=")
    values[key].append(value)


class Figure:
    """The runs of one figure: its median, lowest and highest."""

    def __init__(self, runs):
        self.runs = list(runs) or [float("nan")]
        self.median = statistics.median(self.runs)
        self.low, self.high = min(self.runs), max(self.runs)


def samples(key, scale=1.0):
    """Every run of key, divided by scale."""
    return Figure(int(v) / scale for v in values[key])


def runs(key_a, key_b):
    """Every run of key_a - key_b (FILETIME counts, 100 ns) in ms."""
    return Figure((int(a) - int(b)) / 1e4 for a, b in zip(values[key_a], values[key_b]))


def parent_peak(tag):
    sample = json.loads(values[f"memory_{tag}"][0])
    return sample["processes"][0]["RssAnon"] if sample["processes"] else float("nan")


def single(value):
    """A figure taken once (a memory sample, a size)."""
    return Figure([value])


MiB = 1 << 20
extraction = runs("app_run_code", "app_parent_created")
bound = samples("bound_unpack", 1e4)
decode = samples("decode_only_decode", 1e4)
small = runs("small_run_code", "small_parent_created")
bound_small = samples("bound_small_unpack", 1e4)
small_flat = runs("small_flat_run_code", "small_flat_parent_created")
bound_small_flat = samples("bound_small_flat_unpack", 1e4)
native = samples("native_unpack_ns", 1e6)
# The child's own start-up, on the tiny payload: a child of the large one is
# created before the unpack and waits for it.
child = runs("tiny_run_code", "tiny_self_created")
plain_child = runs("plain_tiny_run_code", "plain_tiny_self_created")
tiny = runs("tiny_driver_end", "tiny_driver_start")
tiny_start = runs("tiny_run_code", "tiny_parent_created")
kept_cold = runs("kept_cold_run_code", "kept_cold_parent_created")
with_dead = runs("app_dead_run_code", "app_dead_parent_created")
with_none = runs("app_clean_run_code", "app_clean_parent_created")
kept_warm = runs("kept_warm_run_code", "kept_warm_parent_created")
floor_warm = runs("floor_warm_run_code", "floor_warm_parent_created")
with_versions = runs("versions_with_driver_end", "versions_with_driver_start")
without_versions = runs("versions_none_driver_end", "versions_none_driver_start")
with_held = runs("tiny_held_driver_end", "tiny_held_driver_start")
without_held = runs("tiny_clean_driver_end", "tiny_clean_driver_start")
plain_tiny = runs("plain_tiny_driver_end", "plain_tiny_driver_start")
cleanup = runs("app_driver_end", "app_run_code_return")
native_remove = samples("native_remove_ns", 1e6)
launcher_tree_remove = samples("launcher_tree_remove_ns", 1e6)
win32_walk = runs("walk_driver_end", "walk_walk_start")
floor_tiny = runs("floor_tiny_driver_end", "floor_tiny_driver_start")
floor_gui_tiny = runs("floor_gui_tiny_driver_end", "floor_gui_tiny_driver_start")
window = statistics.median(int(v) for v in values["window_bytes"])
ring = statistics.median(int(v) for v in values["ring_bytes"])
extra = single((parent_peak("app") - parent_peak("tiny")) / MiB)
peak_l3, peak_l3x10 = single(parent_peak("app_l3") / MiB), single(parent_peak("app10_l3") / MiB)
packer, zstd19 = samples("packer_ns", 1e6), samples("zstd19_ns", 1e6)
build = samples("build_ns", 1e6)
build_search = samples("build_search_ns", 1e6)
packer_cpu, build_cpu = samples("packer_cpu_ns", 1e6), samples("build_cpu_ns", 1e6)
packer_bytes, zstd19_bytes = samples("packer_bytes"), samples("zstd19_bytes")
packer_stop = samples("packer_stop_ns", 1e6)

rows = [
    ("extraction: parent start to run_code / process start + decoding alone", extraction, decode, "<= 1.15", "ms"),
    ("extraction / serial CREATE_NEW unpacker", extraction, bound, "", "ms"),
    ("extraction, 7,000 files of 1-16 KiB / the same unpacker on them", small, bound_small, "<= 0.60", "ms"),
    ("extraction, the 7,000 files in one folder / the same unpacker on them", small_flat, bound_small_flat, "",
     "ms"),
    ("extraction / native zstd -d + native writes", extraction, native, "", "ms"),
    ("child start-up, tiny payload: process start to run_code / plain loader", child, plain_child, "<= 1.2", "ms"),
    ("kept directory, warm start to run_code / GUI floor listing its folders", kept_warm, floor_warm, "<= 1.03",
     "ms"),
    ("kept directory, cold start to run_code / fresh extraction", kept_cold, extraction, "<= 1.02", "ms"),
    ("kept directory, warm whole run with 5 earlier versions / with none", with_versions, without_versions,
     "<= 1.05", "ms"),
    ("start to run_code with 10 dead 176 MB folders / with none", with_dead, with_none, "<= 1.05", "ms"),
    ("whole run, tiny payload, 1 dead folder with a held file / none", with_held, without_held, "<= 1.05", "ms"),
    ("whole run, tiny payload: launcher / two-process floor (GUI, manifest)", tiny, floor_gui_tiny, "<= 1.03", "ms"),
    ("whole run, tiny payload: launcher / console two-process floor", tiny, floor_tiny, "", "ms"),
    ("whole run, tiny payload: launcher / bare application", tiny, plain_tiny, "", "ms"),
    ("clean-up: run_code return to parent end / cheapest Win32 walk", cleanup, win32_walk, "<= 1.20", "ms"),
    ("clean-up / native rm -rf of the tree as the launcher wrote it", cleanup, launcher_tree_remove, "", "ms"),
    ("clean-up / native rm -rf of a natively written tree", cleanup, native_remove, "", "ms"),
    ("parent private memory above a tiny run / (window + ring + 2 MiB)", extra,
     single((window + ring + 2 * MiB) / MiB), "<= 1.0", "MiB"),
    ("parent private memory, 10x payload / 1x (level 3)", peak_l3x10, peak_l3, "<= 1.01", "MiB"),
    ("packer time / zstd -19 -T0 on the entry stream", packer, zstd19, "<= 1.1", "ms"),
    ("packer build (launcher) / pack (compression alone)", build, packer, "<= 1.02", "ms"),
    ("the same in CPU time of all threads", build_cpu, packer_cpu, "", "ms"),
    ("packer build with --search-dir / pack", build_search, packer, "<= 1.02", "ms"),
    ("packer size / zstd -19 -T0 size", packer_bytes, zstd19_bytes, "<= 1.005", "bytes"),
    ("packer stop on Ctrl+C at level 19 / 1 s", packer_stop, single(1000.0), "<= 1.0", "ms"),
]


def spread(figure):
    return f"{figure.low:.1f}-{figure.high:.1f}"


def paired_ratio(measured, bound_figure):
    """The median of the runs' own ratios, the Nth run of the figure against the Nth of its bound: the bench
    takes them side by side in time, so a slow moment of the machine slows both, and this is steadier on a
    busy machine than the ratio of the medians. Empty for a figure taken once."""
    if len(measured.runs) != len(bound_figure.runs) or len(measured.runs) < 2:
        return float("nan")
    return statistics.median(m / b if b else float("nan") for m, b in zip(measured.runs, bound_figure.runs))


with open(sys.argv[2], "w", newline="") as f:
    writer = csv.writer(f)
    writer.writerow(["figure", "measured", "measured_min", "measured_max", "bound", "bound_min", "bound_max", "unit",
                     "ratio", "paired_ratio", "goal"])
    print(f"{'figure':70} {'measured':>12} {'(min-max)':>17} {'bound':>12} {'(min-max)':>17} {'ratio':>7} "
          f"{'paired':>7}  goal")
    for name, measured, bound_figure, goal, unit in rows:
        ratio = measured.median / bound_figure.median if bound_figure.median else float("nan")
        paired = paired_ratio(measured, bound_figure)
        writer.writerow([name] + [f"{v:.3f}" for v in (measured.median, measured.low, measured.high)] +
                        [f"{v:.3f}" for v in (bound_figure.median, bound_figure.low, bound_figure.high)] +
                        [unit, f"{ratio:.3f}", "" if paired != paired else f"{paired:.3f}", goal])
        paired_text = "" if paired != paired else f"{paired:.3f}"
        print(f"{name:70} {measured.median:10.1f}{unit[:2]:>2} {spread(measured):>17} "
              f"{bound_figure.median:10.1f}{unit[:2]:>2} {spread(bound_figure):>17} {ratio:7.3f} {paired_text:>7}"
              f"  {goal}")
print(f"(medians of {len(values['packer_ns'])} runs, of {len(values['tiny_driver_end'])} for the short starts,"
      f" {len(values['tiny_held_driver_end'])} for the held dead folder's pair,"
      f" {len(values['app_dead_driver_end'])} for the dead-folders pair and"
      f" {len(values['versions_with_driver_end'])} for the versions pair; the lowest and highest run beside each;"
      f" ratio: of the medians; a row without a goal is a report;"
      f" paired: the median of the neighbouring runs' own ratios; CPUs {values['cpu_idle'][0]};"
      f" window {window} bytes, ring {ring} bytes;"
      f" written to {sys.argv[2]})")
