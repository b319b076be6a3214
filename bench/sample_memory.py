#!/usr/bin/env python3
"""Runs a command and samples, every millisecond or so, the memory of every
process whose argv[0] holds PATTERN (Wine's processes carry the Windows
program's path there): peak RssAnon (private memory) and VmHWM per process,
in order of first sight. Prints one JSON object.

usage: sample_memory.py PATTERN -- COMMAND...
"""
import json
import os
import subprocess
import sys
import time


def status_of(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("RssAnon", "VmHWM"):
                    values[key] = int(rest.split()[0]) * 1024
    except OSError:
        return None
    return values


def main():
    pattern = sys.argv[1].encode()
    command = sys.argv[sys.argv.index("--") + 1:]
    child = subprocess.Popen(command, stdout=subprocess.PIPE)
    seen, order = {}, []
    while child.poll() is None:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid not in seen:
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        # Wine's processes carry the program's path as argv[0].
                        if pattern not in f.read().split(b"\0")[0]:
                            continue
                except OSError:
                    continue
                seen[pid] = {"RssAnon": 0, "VmHWM": 0}
                order.append(pid)
        for pid in order:
            values = status_of(pid)
            if values:
                for key, value in values.items():
                    seen[pid][key] = max(seen[pid][key], value)
        time.sleep(0.001)
    output = child.stdout.read().decode(errors="replace")
    print(json.dumps({"processes": [seen[pid] for pid in order], "output": output}))


if __name__ == "__main__":
    main()
