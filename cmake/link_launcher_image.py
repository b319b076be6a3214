#!/usr/bin/env python3
"""Links the prebuilt launcher image with lld: the startup objects, library
paths and run-time libraries the mingw-w64 driver would use (its collect2
line), given to lld in place of GNU ld, which always sets extra file
characteristics.

Usage: link_launcher_image.py CXX_DRIVER LINKER OUTPUT INPUT...
"""
import os
import shlex
import subprocess
import sys

# The image header: GUI subsystem 6.0, 16 MiB stack, 1 MiB heap, 4 KiB
# committed each, and no time stamp so equal inputs give equal bytes. The
# symbol table is left out: users ship the file, nobody debugs it. Sections
# aligned to pages in the file as in memory let the loader map the attached
# data from the file instead of copying it into private memory.
IMAGE_FLAGS = ["--major-subsystem-version", "6", "--minor-subsystem-version", "0",
               "--stack", "16777216,4096", "--heap", "1048576,4096",
               "--no-insert-timestamp", "--strip-all", "--file-alignment", "4096"]


def driver_link_arguments(driver, inputs, output):
    query = [driver, "-###", "-municode", "-mwindows", "-static", *inputs, "-o", output]
    result = subprocess.run(query, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("%s cannot tell its link command:\n%s" % (driver, result.stderr))
    for line in result.stderr.splitlines():
        tokens = shlex.split(line)
        if not tokens or os.path.basename(tokens[0]) != "collect2":
            continue
        arguments, skip = [], False
        for token in tokens[1:]:
            if skip:
                skip = False  # the plugin's path: lld runs no GCC plugin
            elif token == "-plugin":
                skip = True
            elif not token.startswith("-plugin-opt"):
                arguments.append(token)
        return arguments
    sys.exit("%s: its -### output holds no collect2 line" % driver)


def main():
    driver, linker, output, *inputs = sys.argv[1:]
    inputs = [os.path.abspath(path) for path in inputs]
    command = [linker, *driver_link_arguments(driver, inputs, os.path.abspath(output)), *IMAGE_FLAGS]
    sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
