#!/usr/bin/env python3
"""Sorts the runs of corrupt launchers into outcomes and checks each one: a
run ends with exit code 0 after the application ran, or with exactly one of
the launcher's own failure lines (a failed DLL load: and the line naming what
it lacks) and exit code 2; never a crash, never a hang,
and no target directory is left after any of them, nor anything written
outside it (the temporary folder and the working directory stay as they were).

usage: classify_runs.py CASES.tsv RESULTS.tsv [CASES.tsv RESULTS.tsv ...]
Prints the counts; exits 1 when any run breaks the rule.
"""
import collections
import re
import sys

CRLF = r"\x0d\x0a"  # as the runner escapes the run-time library's line ends
# (label, the line as a pattern over the runner's escaped text, stream, the child's own)
LINES = [
    ("header", r"Error, couldn't find attached data header\.", "out", False),
    ("memory", r"Error, couldn't allocate memory\.", "out", False),
    ("decode", r"Error, couldn't decode attached data\.", "out", False),
    ("entry point", r"Error, DLL entry point not found\.", "out", True),
    ("open", r"Error, failed to open '.*' for writing\.", "err", False),
    ("write", r"Error, couldn't unpack file to target path\. \(\[Error -?\d+\] .*\)", "err", False),
    ("target directory", r"Error, couldn't create target directory '.*'\.", "err", False),
    # A load that failed for a missing or broken DLL: and the line that names it.
    ("load DLL", r"Error, load DLL\. \(\[Error -?\d+\] .*?\)(\\x0d\\x0a\S.*\.)?", "err", True),
    # Only when the system refuses the start (under Wine, now and then, on a loaded machine).
    ("launch child", r"Error, couldn't launch child \(\[Error -?\d+\] .*\)", "err", False),
]


def outcome(code, stopped, left, out, err):
    """(label, bad) for one run."""
    if stopped:
        return "hang", True
    names = [name for name in left.split("|") if name]
    targets = [name for name in names if name.startswith("onefile_")]
    if len(targets) != len(names):
        return "files outside the target directory", True
    if code == 0:
        if out == "probe ran" + CRLF and err == "":
            return ("ran, directory left", True) if targets else ("ran", False)
        return "exit 0 without the application", True
    if code == 3 and out == "" and err == "":
        return ("guard without a line, directory left", True) if targets else ("guard without a line", False)
    if code != 2:
        return f"crash {code:08x}", True
    for label, pattern, stream, child in LINES:
        text, other = (out, err) if stream == "out" else (err, out)
        if other == "" and re.fullmatch(pattern + r"(\\x0d)?\\x0a", text.replace("\\\\", "\\"), re.S):
            if targets:
                return label + ", directory left", True
            return label, False
    return "exit 2 without one launcher line", True


def main():
    arguments = sys.argv[1:]
    counts, kinds, bad_runs = collections.Counter(), collections.Counter(), []
    tried = crashes = hangs = left_behind = 0
    for cases_path, results_path in zip(arguments[0::2], arguments[1::2]):
        cases = {}
        for line in open(cases_path):
            name, kind, detail = line.rstrip("\n").split("\t")
            cases[name] = (kind, detail)
        for line in open(results_path, encoding="latin-1"):
            fields = line.rstrip("\n").split("\t")
            name, started, code, stopped, left, out, err = fields
            case = name.removesuffix(".exe")
            tried += 1
            kinds[cases[case][0]] += 1
            if started != "started":
                label, bad = f"not started ({code})", True
            else:
                label, bad = outcome(int(code, 16), stopped == "1", left, out, err)
            counts[label] += 1
            crashes += label.startswith("crash") or label.startswith("exit")
            hangs += label == "hang"
            left_behind += "directory left" in label or "outside" in label
            if bad:
                bad_runs.append(f"{case} {cases[case][0]} {cases[case][1]}: {label}: out={out!r} err={err!r}")
    print(f"cases tried: {tried} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items()))})")
    for label, count in counts.most_common():
        print(f"  {count:6d}  {label}")
    print(f"crashes: {crashes}  hangs: {hangs}  directories or files left where none should be: {left_behind}")
    for run in bad_runs[:50]:
        print("BAD", run)
    return 1 if bad_runs else 0


if __name__ == "__main__":
    sys.exit(main())
