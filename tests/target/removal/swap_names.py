#!/usr/bin/env python3
"""Exchanges two names on the Linux side every half millisecond, as an
adversary on the same machine would, until told to stop.

Usage: swap_names.py FIRST SECOND CONTROL_DIR
Writes CONTROL_DIR/ready after the first exchange, stops once CONTROL_DIR/stop
exists (or after two minutes), puts FIRST back where it was when it began and
writes the number of exchanges to CONTROL_DIR/done.
"""
import ctypes
import os
import sys
import time

RENAME_EXCHANGE = 2
AT_FDCWD = -100
LIMIT_SECONDS = 120


def main():
    first, second, control = sys.argv[1], sys.argv[2], sys.argv[3]
    libc = ctypes.CDLL(None, use_errno=True)
    exchange = libc.renameat2
    exchange.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    names = (os.fsencode(first), os.fsencode(second))
    first_was_link = os.path.islink(first)
    count = 0
    started = time.monotonic()
    stop = os.path.join(control, "stop")
    while not os.path.exists(stop) and time.monotonic() - started < LIMIT_SECONDS:
        if exchange(AT_FDCWD, names[0], AT_FDCWD, names[1], RENAME_EXCHANGE) == 0:
            count += 1
        if count == 1 and not os.path.exists(os.path.join(control, "ready")):
            open(os.path.join(control, "ready"), "w").close()
        time.sleep(0.0005)
    if os.path.islink(first) != first_was_link:
        if os.path.lexists(second):
            exchange(AT_FDCWD, names[0], AT_FDCWD, names[1], RENAME_EXCHANGE)
        else:
            # The other one was removed meanwhile: the link goes back to its own name.
            os.rename(first, second)
    with open(os.path.join(control, "done.part"), "w") as done:
        done.write(str(count))
    os.rename(os.path.join(control, "done.part"), os.path.join(control, "done"))


if __name__ == "__main__":
    main()
