#!/usr/bin/env python3
"""Runs scripts/check_layers.py over one set of fixture objects and checks its
exit code and the line it must print.

Usage: layers_tests.py CASE --checker PATH --table FILE --objects DIR
"""
import argparse
import subprocess
import sys

# Rule: a use down the layers passes; a use up and a circle fail, each named in one line.
CASES = {
    "clean": (0, "layers: 2 fixture files: one way, no circle"),
    "up": (1, "layers: bottom/b.cpp uses top/a.cpp (top_value()): bottom may not use top"),
    "circle": (1, "layers: circle: top/a.cpp -> top/c.cpp -> top/a.cpp (symbols second_value(int); first_value(int))"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--checker", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--objects", required=True)
    args = parser.parse_args()
    expected_code, expected_line = CASES[args.case]
    result = subprocess.run([sys.executable, args.checker, "--objects", args.objects, "--table", args.table],
                            capture_output=True, text=True)
    lines = result.stdout.splitlines()
    print(result.stdout + result.stderr, end="")
    failures = []
    if result.returncode != expected_code:
        failures.append(f"exit code {result.returncode}, expected {expected_code}")
    if expected_line not in lines:
        failures.append(f"missing line: {expected_line}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
