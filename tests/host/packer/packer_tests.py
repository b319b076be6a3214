#!/usr/bin/env python3
"""Tests of travek-pack, driven from Linux: what it writes is read back with
the zstd CLI, a small reader of our own and pefile.

Usage: packer_tests.py GROUP --packer PATH --host-build DIR --work DIR --product-version A.B.C.D
       --packer-version A.B.C.D
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import zlib

import pefile  # Debian's python3-pefile: an independent reader of the images

MINGW_GCC = "x86_64-w64-mingw32-gcc-posix"
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


def pack_tool(*args, **kwargs):
    return run([PACKER, *map(str, args)], **kwargs)


def fresh_dir(name):
    path = os.path.join(WORK, name)
    if os.path.lexists(path):
        subprocess.run(["chmod", "-R", "u+rwx", path], check=False)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def version_numbers(version):
    """The version block's two numbers of an A.B.C.D version."""
    a, b, c, d = (int(part, 10) for part in version.split("."))
    return a << 16 | b, c << 16 | d


_dll_cache = {}


def tiny_pe(kind):
    """A real PE image from mingw-w64: kind "dll" exports run_code, "exe" is a program."""
    if kind not in _dll_cache:
        source = os.path.join(WORK, "tiny.c")
        write(source, "__declspec(dllexport) int run_code(int c, void *v, void *p) { return 7; }\n"
                      "int main(void) { return 0; }\n")
        out = os.path.join(WORK, "tiny." + kind)
        flags = ["-shared"] if kind == "dll" else []
        subprocess.run([MINGW_GCC, *flags, "-o", out, source], check=True)
        _dll_cache[kind] = read(out)
    return _dll_cache[kind]


HELPER_SOURCE = "__declspec(dllexport) int helper_value(void) { return 1; }\n"
NEEDS_HELPER_SOURCE = ("__declspec(dllimport) int helper_value(void);\n"
                       "__declspec(dllexport) int run_code(int c, void *v, void *p) { return helper_value(); }\n")
# kind: (file name, source, the kind it is linked against)
PROBE_DLLS = {
    "no_run_code": ("no_run_code.dll", "__declspec(dllexport) int run_something_else(void) { return 0; }\n", None),
    "helper": ("helper.dll", HELPER_SOURCE, None),
    "api_set": ("api-ms-win-core-probe-l1-1-0.dll", HELPER_SOURCE, None),
    "needs_helper": ("needs_helper.dll", NEEDS_HELPER_SOURCE, "helper"),
    "needs_api_set": ("needs_api_set.dll", NEEDS_HELPER_SOURCE, "api_set"),
}


def probe_dll(kind):
    """A DLL from mingw-w64 as PROBE_DLLS[kind] describes it; it imports the DLL it is linked against."""
    if kind not in _dll_cache:
        name, text, linked = PROBE_DLLS[kind]
        source = os.path.join(WORK, kind + ".c")
        write(source, text)
        out = os.path.join(WORK, "probe_dlls", kind, name)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        extra = []
        if linked:
            probe_dll(linked)
            extra = [os.path.join(WORK, "probe_dlls", linked, PROBE_DLLS[linked][0])]
        subprocess.run([MINGW_GCC, "-shared", "-o", out, source, *extra], check=True)
        _dll_cache[kind] = read(out)
    return _dll_cache[kind]


def patched(data, offset_of, value, size):
    """data with the little-endian field at offset_of(data) set to value."""
    changed = bytearray(data)
    at = offset_of(data)
    changed[at:at + size] = value.to_bytes(size, "little")
    return bytes(changed)


def pe_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0]


def make_app(root, files):
    """files: relative path (with /) -> bytes; "main.dll" gets a real DLL when None."""
    for rel, data in files.items():
        write(os.path.join(root, rel), tiny_pe("dll") if data is None else data)
    return root


# --- an independent reader of the attached data --------------------------------------------

def split_attached_data(blob):
    """Returns the zstd frame, after checking header, pad byte and trailer."""
    assert blob[:3] == b"KAY", "header"
    trailer = struct.unpack("<Q", blob[-8:])[0]
    assert trailer == len(blob) - 8, "trailer %d for %d bytes" % (trailer, len(blob))
    assert blob[-9] == 0, "pad byte"
    return blob[3:-9]


# Files of at most this much data are spread among the larger ones in the entry stream.
SMALL_ENTRY_BYTES = 64 << 10


def decode_frame(frame):
    result = subprocess.run(["zstd", "-dc"], input=frame, capture_output=True, check=True)
    return result.stdout


def parse_entry_stream(stream):
    """[(name, data)] in stream order; the stream must end right after its terminator."""
    entries = []
    pos = 0
    while True:
        end = pos
        while stream[end:end + 2] != b"\0\0":
            end += 2
        name = stream[pos:end].decode("utf-16-le")
        pos = end + 2
        if not name:
            assert pos == len(stream), "bytes after the terminator"
            return entries
        size = struct.unpack_from("<Q", stream, pos)[0]
        pos += 8
        entries.append((name, stream[pos:pos + size]))
        pos += size
        assert pos <= len(stream), "entry cut short"


def folder_contents(root):
    """{backslash name: bytes} of every file below root."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root).replace(os.sep, "\\")] = read(path)
    return found


def frame_header(frame):
    """(has checksum, window size or None when single segment) from the frame header."""
    descriptor = frame[4]
    single_segment = descriptor & 0x20
    window = None
    if not single_segment:
        wd = frame[5]
        exponent, mantissa = wd >> 3, wd & 7
        base = 1 << (10 + exponent)
        window = base + (base // 8) * mantissa
    return bool(descriptor & 0x04), window


# --- groups -------------------------------------------------------------------------------

def test_round_trip():
    # Rule: the attached data decodes, with the zstd CLI and our reader, to exactly the folder, main DLL first.
    app = make_app(fresh_dir("round_trip") + "/app", {
        "bin/core.dll": None,
        "a.txt": b"first\n",
        "empty": b"",
        "Zoë/文字/😀.dat": bytes(range(256)) * 64,
        "data/big.bin": os.urandom(1 << 20) + b"\0" * (3 << 20),
        "data/deeper/x/y/z.txt": b"z" * 1000,
        "aa.txt": b"sorted after a.txt",
    })
    out = os.path.join(WORK, "round_trip", "app.kay")
    result = pack_tool("pack", app, "--main", "bin/core.dll", "-o", out, "--level", "5")
    if not check(result.returncode == 0, "pack failed: %s" % result.stderr.decode()):
        return
    check(b"4 files" not in result.stdout and b"7 files" in result.stdout, "summary line: %r" % result.stdout)
    blob = read(out)
    frame = split_attached_data(blob)
    check(run(["zstd", "-t", "-q"], input=frame).returncode == 0, "zstd -t rejects the frame")
    has_checksum, window = frame_header(frame)
    check(has_checksum, "the frame carries no content checksum")
    check(window is None or window <= 1 << 27, "window %s over 2^27" % window)
    entries = parse_entry_stream(decode_frame(frame))
    names = [name for name, _ in entries]
    check(names[0] == "bin\\core.dll", "main DLL not first: %r" % names[:2])
    sizes = dict((name, len(data)) for name, data in entries)
    for kind, files in (("small", [n for n in names[1:] if sizes[n] <= SMALL_ENTRY_BYTES]),
                        ("large", [n for n in names[1:] if sizes[n] > SMALL_ENTRY_BYTES])):
        check(files == sorted(files, key=lambda n: n.encode("utf-16-be")), "%s files not sorted: %r" % (kind, names))
    check(dict(entries) == folder_contents(app), "decoded entries differ from the folder")
    check(len(names) == len(set(names)), "an entry appears twice")

    # Rule: --main may be spelled with backslashes, the way the entry names read.
    out2 = os.path.join(WORK, "round_trip", "app2.kay")
    result = pack_tool("pack", app, "--main", "bin\\core.dll", "-o", out2, "--level", "5", "--quiet")
    check(result.returncode == 0 and result.stdout == b"" and read(out2) == blob,
          "--main with backslashes or --quiet: %r" % result.stderr)

    # Rule: the small files (at most 64 KiB) are spread among the larger ones, evenly by the larger ones' bytes:
    # with four large files of one size and eight small ones, one small file comes first, two between each two
    # large ones and the last at the end.
    spread = {"main.dll": None}
    spread.update(("big%d.bin" % i, os.urandom(SMALL_ENTRY_BYTES + 1)) for i in range(4))
    spread.update(("s/%d.txt" % i, b"small %d" % i) for i in range(8))
    app = make_app(fresh_dir("round_trip/spread") + "/app", spread)
    out3 = os.path.join(WORK, "round_trip", "spread.kay")
    result = pack_tool("pack", app, "--main", "main.dll", "-o", out3, "--level", "1", "--quiet")
    if check(result.returncode == 0, "pack of the spread case: %s" % result.stderr.decode()):
        names = [name for name, _ in parse_entry_stream(decode_frame(split_attached_data(read(out3))))]
        wanted = ["main.dll", "s\\0.txt", "big0.bin", "s\\1.txt", "s\\2.txt", "big1.bin", "s\\3.txt", "s\\4.txt",
                  "big2.bin", "s\\5.txt", "s\\6.txt", "big3.bin", "s\\7.txt"]
        check(names == wanted, "spread order %r" % names)


def test_determinism():
    # Rule: the same folder gives the same attached data and executable, whatever the worker count.
    root = fresh_dir("determinism")
    words = [("w%d" % i).encode() for i in range(3000)]
    state = 12345
    chunks = []
    for _ in range(1500000):  # about 9 MB of text: several compression jobs at level 1
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        chunks.append(words[state % len(words)])
    text = b" ".join(chunks)
    app = make_app(root + "/app", {"main.dll": None, "t/one.txt": text, "t/two.txt": text[::-1]})
    outputs = {}
    for workers in (1, 4, 13):
        out = os.path.join(root, "w%d.kay" % workers)
        result = pack_tool("pack", app, "--main", "main.dll", "-o", out, "--level", "1", "--workers", workers,
                           "--quiet")
        check(result.returncode == 0, "pack with %d workers: %s" % (workers, result.stderr.decode()))
        outputs[workers] = read(out)
    check(len(set(outputs.values())) == 1, "attached data differs between worker counts")
    check(parse_entry_stream(decode_frame(split_attached_data(outputs[1])))[1][1] == text, "content lost")

    small = make_app(root + "/small", {"main.dll": None, "cfg/settings.ini": b"[a]\nb=1\n"})
    exes = []
    for i, workers in enumerate((1, 8)):
        # The same file name: the version block names it.
        out = os.path.join(fresh_dir("determinism/w%d" % i), "app.exe")
        result = pack_tool("build", small, "--main", "main.dll", "-o", out, "--workers", workers, "--quiet")
        check(result.returncode == 0, "build: %s" % result.stderr.decode())
        exes.append(read(out) if os.path.exists(out) else b"")
    check(exes[0] == exes[1] and exes[0], "two builds of one folder differ")


def test_inspection():
    # Rule: list and verify read a built executable; verify refuses damaged attached data.
    root = fresh_dir("inspection")
    app = make_app(root + "/app", {"main.dll": None, "lib/x.txt": b"x" * 5000, "lib/y.txt": b""})
    exe = os.path.join(root, "app.exe")
    result = pack_tool("build", app, "--main", "main.dll", "-o", exe, "--quiet")
    if not check(result.returncode == 0, "build: %s" % result.stderr.decode()):
        return
    check(os.stat(exe).st_mode & stat.S_IXUSR, "the executable is not marked executable")
    listing = pack_tool("list", exe)
    lines = listing.stdout.decode().splitlines()
    # (the build's settings follow the files and their summary: three lines, checked in looking_inside)
    check(listing.returncode == 0 and len(lines) == 7, "list output: %r" % lines)
    check(lines[0].split() == [str(len(tiny_pe("dll"))), "main.dll"], "first list line: %r" % lines[:1])
    check(lines[1].split() == ["5000", "lib\\x.txt"] and lines[2].split() == ["0", "lib\\y.txt"],
          "entry lines: %r" % lines[1:3])
    check(lines[3].startswith("3 files, ") and "entr" not in lines[3] and "window" not in lines[3],
          "summary in plain words: %r" % lines[3:])
    verbose = pack_tool("list", "--verbose", exe).stdout.decode().splitlines()
    check(verbose[:3] == lines[:3] and verbose[3].startswith("3 entries, %d bytes" % (len(tiny_pe("dll")) + 5000))
          and "window" in verbose[3], "list --verbose: %r" % verbose[3:])
    verify = pack_tool("verify", exe)
    check(verify.returncode == 0 and b"sound" in verify.stdout, "verify of a good exe: %r" % verify.stderr)

    data = os.path.join(root, "app.kay")
    pack_tool("pack", app, "--main", "main.dll", "-o", data, "--quiet")
    blob = read(data)
    check(pack_tool("verify", data).returncode == 0, "verify of a good attached-data file")
    exe_bytes = read(exe)
    at = exe_bytes.find(blob)
    check(at > 0, "the attached data is not in the executable byte for byte")

    def flipped(buffer, offset):
        changed = bytearray(buffer)
        changed[offset] ^= 0xFF
        return bytes(changed)

    def section_table(image):
        return pe_offset(image) + 24 + struct.unpack_from("<H", image, pe_offset(image) + 20)[0]

    # Damage, row by row: (what, bytes of the file, a fragment of the error)
    frame_end = len(blob) - 9
    cases = [
        ("a section past the end of the file", patched(exe_bytes, lambda d: section_table(d) + 16, 0x7FFFF000, 4),
         b"past the end of the file"),
        ("sections out of order", patched(exe_bytes, lambda d: section_table(d) + 40 + 12, 0x1000, 4),
         b"right behind the one before it"),
        # The launcher's own code must be the toolkit's prebuilt image.
        ("a flipped byte in the launcher's code section",
         flipped(exe_bytes, struct.unpack_from("<I", exe_bytes, section_table(exe_bytes) + 20)[0] + 100),
         b"section .text differs"),
        ("a flipped byte in the exe's frame", flipped(exe_bytes, at + len(blob) // 2), b"cannot decode"),
        ("a flipped checksum byte", flipped(blob, frame_end - 1), b"cannot decode"),
        ("a wrong pad byte", flipped(blob, frame_end), b"pad byte"),
        ("a wrong trailer", flipped(blob, len(blob) - 8), b"trailer"),
        ("bytes after the trailer", blob + b"\0", b"follow the trailer"),
        ("a cut frame", blob[:len(blob) // 2], b"frame"),
        ("a lower-case header", b"kay" + blob[3:], b"KAY"),
    ]
    for what, damaged, fragment in cases:
        path = os.path.join(root, "damaged.bin")
        write(path, damaged)
        result = pack_tool("verify", path)
        lines = result.stderr.splitlines()
        check(result.returncode != 0 and len(lines) == 1 and fragment in lines[0] and path.encode() in lines[0],
              "verify with %s: rc %d, %r" % (what, result.returncode, result.stderr))
        # Rule: list says the same in plain words and leaves the details to verify (it reads only the data).
        if "section" in what:
            continue
        listed = pack_tool("list", path).stderr.decode().splitlines()
        plain = "holds no application packed by travek-pack" if what == "a lower-case header" else \
            "the packed application is damaged (travek-pack verify %s says what is wrong)" % path
        check(listed == ["travek-pack: %s: %s" % (path, plain)], "list with %s: %r" % (what, listed))

    # Rule: list --imports shows each DLL's imports and where each is found, as the pack-time check does.
    imports_app = make_app(root + "/imports", {"main.dll": probe_dll("needs_helper"), "plugins/p.dll":
                                               probe_dll("needs_helper"), "plugins/helper.dll": probe_dll("helper")})
    imports_data = os.path.join(root, "imports.kay")
    pack_tool("pack", imports_app, "--main", "main.dll", "-o", imports_data, "--quiet")
    listing = pack_tool("list", "--imports", imports_data)
    blocks, current = {}, None
    for line in listing.stdout.decode().splitlines()[:-1]:
        if line.startswith(" "):
            blocks[current][line.split()[0]] = line.split(None, 1)[1]
        else:
            current = line
            blocks[current] = {}
    windows = {"KERNEL32.dll": "Windows", "msvcrt.dll": "Windows"}
    check(blocks == {"main.dll": {**windows, "helper.dll": "NOT FOUND"}, "plugins\\helper.dll": windows,
                     "plugins\\p.dll": {**windows, "helper.dll": "plugins\\helper.dll"}}, "list --imports: %r" % blocks)
    check(listing.stdout.decode().splitlines()[-1] == "3 DLLs with 8 imports; 1 not found",
          "list --imports summary: %r" % listing.stdout[-80:])

    # Rule: verify also wants the main DLL first (list does not).
    not_dll = make_app(root + "/notdll", {"main.dll": None, "a.txt": b"text"})
    stream = "a.txt".encode("utf-16-le") + b"\0\0" + struct.pack("<Q", 4) + b"text" + b"\0\0"
    frame = run(["zstd", "-c", "-q"], input=stream).stdout
    path = os.path.join(root, "textfirst.kay")
    write(path, b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
    check(pack_tool("list", path).returncode == 0, "list of a text-first stream")
    result = pack_tool("verify", path)
    check(result.returncode != 0 and b"not a PE DLL" in result.stderr, "verify of a text-first stream: %r" %
          result.stderr)
    del not_dll

    # Rule: verify refuses a name the launcher would refuse to unpack.
    stream = run(["zstd", "-d", "-c", "-q"], input=blob[3:-9]).stdout[:-2]
    stream += "..\\escaped.txt".encode("utf-16-le") + b"\0\0" + struct.pack("<Q", 1) + b"x" + b"\0\0"
    frame = run(["zstd", "-c", "-q"], input=stream).stdout
    path = os.path.join(root, "climbs.kay")
    write(path, b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame)))
    result = pack_tool("verify", path)
    check(result.returncode != 0 and b"refuses to unpack: a name ending in a dot" in result.stderr,
          "verify of a name that climbs out: %r" % result.stderr)


def test_bad_input():
    root = fresh_dir("bad_input")
    dll, exe = tiny_pe("dll"), tiny_pe("exe")
    long_dirs = "/".join(["d" * 200] * 5) + "/" + "f" * 30  # 1035 units with the separators

    # Rule: a folder that cannot become a payload is refused with one line naming the file and the
    # rule, a non-zero exit and nothing left in the output's directory.
    # (case, files {path: bytes | None for a DLL}, --main, extra setup, expected fragment)
    folder_cases = [
        ("main missing", {"x.dll": None}, "main.dll", None, "does not exist"),
        ("main outside", {"main.dll": None}, "../main.dll", None, "below the application folder"),
        ("main absolute", {"main.dll": None}, "/etc/passwd", None, "below the application folder"),
        ("main a directory", {"sub/x.dll": None}, "sub", None, "a directory"),
        ("main not PE", {"main.dll": b"MZ but not much more"}, "main.dll", None, "not a Windows DLL"),
        ("main a PE program", {"main.dll": exe}, "main.dll", None, "a Windows program, not a DLL"),
        ("name too long", {"main.dll": None, long_dirs: b"x"}, "main.dll", None, "more than 1023"),
        ("device name", {"main.dll": None, "CON": b"x"}, "main.dll", None, "reserved device name"),
        ("device name with extension", {"main.dll": None, "sub/nul.txt": b"x"}, "main.dll", None,
         "reserved device name"),
        ("port name", {"main.dll": None, "com7.log": b"x"}, "main.dll", None, "reserved device name"),
        ("printer port as a directory", {"main.dll": None, "Lpt1/a": b"x"}, "main.dll", None,
         "reserved device name"),
        ("superscript port name", {"main.dll": None, "COM\u00b9.log": b"x"}, "main.dll", None,
         "reserved device name"),
        ("console input name", {"main.dll": None, "sub/conin$": b"x"}, "main.dll", None, "reserved device name"),
        ("trailing dot", {"main.dll": None, "name.": b"x"}, "main.dll", None, "ending in a dot or a blank"),
        ("trailing blank", {"main.dll": None, "dir /a": b"x"}, "main.dll", None, "ending in a dot or a blank"),
        ("control character", {"main.dll": None, "a\x01b": b"x"}, "main.dll", None, "control character"),
        ("case collision", {"main.dll": None, "Readme.txt": b"1", "README.txt": b"2"}, "main.dll", None,
         "letter case"),
        ("case collision of directories", {"main.dll": None, "Data/a": b"1", "data/b": b"2"}, "main.dll", None,
         "letter case"),
        ("case collision beyond ASCII", {"main.dll": None, "é.txt": b"1", "É.txt": b"2"}, "main.dll", None,
         "letter case"),
        ("named pipe", {"main.dll": None}, "main.dll", lambda app: os.mkfifo(app + "/pipe"), "special file"),
        ("name not UTF-8", {"main.dll": None}, "main.dll",
         lambda app: write(os.fsdecode(os.fsencode(app) + b"/bad\xff.txt"), b"x"), "not valid UTF-8"),
    ]
    for char in '<>:"\\|?*':
        folder_cases.append(("character " + char, {"main.dll": None, "a%sb" % char: b"x"}, "main.dll", None,
                             "character '%s'" % char))
    if os.geteuid() != 0:  # root reads any file
        folder_cases.append(("unreadable file", {"main.dll": None, "secret": b"x"}, "main.dll",
                             lambda app: os.chmod(app + "/secret", 0), "cannot open"))

    for i, (what, files, main, setup, fragment) in enumerate(folder_cases):
        case_dir = fresh_dir("bad_input/%d" % i)
        app = make_app(case_dir + "/app", files)
        if setup:
            setup(app)
        out_dir = fresh_dir("bad_input/%d/out" % i)
        for command in ("pack", "build"):
            out = os.path.join(out_dir, "out.bin")
            result = pack_tool(command, app, "--main", main, "-o", out)
            lines = result.stderr.splitlines()
            check(result.returncode == 1 and len(lines) == 1 and fragment.encode() in lines[0],
                  "%s (%s): rc %d, %r" % (what, command, result.returncode, result.stderr))
            check(app.encode() in (lines or [b""])[0], "%s (%s): the line names no file" % (what, command))
            check(os.listdir(out_dir) == [], "%s (%s): left %r" % (what, command, os.listdir(out_dir)))

    # Rule: a kept build carries no file at the top named like the kept folder's marker, in any letter
    # case; a fresh build, and the same name one level down, may.
    marker_dir = fresh_dir("bad_input/marker")
    marker_app = make_app(marker_dir + "/app", {"main.dll": None, ".Travek-IDENTITY": b"x", "sub/.travek-identity": b"y"})
    out_dir = fresh_dir("bad_input/marker/out")
    out = os.path.join(out_dir, "out.exe")
    result = pack_tool("build", marker_app, "--main", "main.dll", "-o", out, "--target-dir", "{TEMP}\\kept")
    lines = result.stderr.splitlines()
    check(result.returncode == 1 and len(lines) == 1 and b"the marker file a kept target directory holds" in lines[0]
          and b".Travek-IDENTITY" in lines[0], "marker entry in a kept build: rc %d, %r" % (result.returncode, result.stderr))
    check(os.listdir(out_dir) == [], "marker entry in a kept build: left %r" % os.listdir(out_dir))
    result = pack_tool("build", marker_app, "--main", "main.dll", "-o", out, "--quiet")
    check(result.returncode == 0, "marker entry in a fresh build: rc %d, %r" % (result.returncode, result.stderr))

    # Rule: command lines and settings that cannot be used are refused before anything is written.
    app = make_app(root + "/good", {"main.dll": dll})
    out_dir = fresh_dir("bad_input/out")
    out = os.path.join(out_dir, "app.exe")
    not_icon = os.path.join(root, "icon.txt")
    write(not_icon, "not an icon")
    gif_icon, cut_icon, short_icon = (os.path.join(root, name) for name in ("gif.ico", "cut.ico", "short.ico"))
    write(gif_icon, ico_file([(16, small_ico()[22:]), (16, b"GIF89a" + b"\0" * 64)]))
    write(cut_icon, small_ico()[:-1])
    write(short_icon, small_ico()[:20])
    sparse = os.path.join(root, "huge.kay")
    with open(sparse, "wb") as f:
        f.truncate((2 << 30) + 4096)
    # (case, arguments, exit code, expected fragment)
    option_cases = [
        ("no folder", ["build", root + "/missing", "--main", "main.dll", "-o", out], 1, "does not exist"),
        ("no --main", ["build", app, "-o", out], 2, "--main"),
        ("no -o", ["pack", app, "--main", "main.dll"], 2, "-o"),
        ("short version", ["build", app, "--main", "main.dll", "-o", out, "--version", "1.2.3"], 2, "A.B.C.D"),
        ("version part too big", ["build", app, "--main", "main.dll", "-o", out, "--version", "1.2.3.65536"], 2,
         "65535"),
        ("version with a sign", ["build", app, "--main", "main.dll", "-o", out, "--version", "1.+2.3.4"], 2,
         "A.B.C.D"),
        ("level 0", ["pack", app, "--main", "main.dll", "-o", out, "--level", "0"], 2, "--level"),
        ("level 23", ["pack", app, "--main", "main.dll", "-o", out, "--level", "23"], 2, "--level"),
        ("empty name", ["build", app, "--main", "main.dll", "-o", out, "--name", ""], 2, "name is empty"),
        ("name with a newline", ["build", app, "--main", "main.dll", "-o", out, "--name", "a\nb"], 2,
         "control character"),
        ("icon not an icon", ["build", app, "--main", "main.dll", "-o", out, "--icon", not_icon], 1, "not an .ico"),
        ("icon image neither PNG nor bitmap", ["build", app, "--main", "main.dll", "-o", out, "--icon", gif_icon], 1,
         "image 2 of 2 is neither a PNG nor a bitmap"),
        ("icon image beyond the file", ["build", app, "--main", "main.dll", "-o", out, "--icon", cut_icon], 1,
         "beyond the end of the file"),
        ("icon list cut short", ["build", app, "--main", "main.dll", "-o", out, "--icon", short_icon], 1,
         "ends inside its list"),
        ("name too long for the constants", ["build", app, "--main", "main.dll", "-o", out, "--name", "n" * 1024], 2,
         "longer than 1023"),
        ("company too long for the constants", ["build", app, "--main", "main.dll", "-o", out, "--company",
                                                "c" * 1024], 2, "company name is longer than 1023"),
        ("empty company", ["build", app, "--main", "main.dll", "-o", out, "--company", ""], 2, "company name is empty"),
        ("copyright with a tab", ["build", app, "--main", "main.dll", "-o", out, "--copyright", "a\tb"], 2,
         "control character"),
        ("short file version", ["build", app, "--main", "main.dll", "-o", out, "--file-version", "1.2"], 2,
         "--file-version needs four numbers"),
        ("product version part too big", ["build", app, "--main", "main.dll", "-o", out, "--product-version",
                                          "1.2.3.70000"], 2, "--product-version needs four numbers"),
        ("console for pack", ["pack", app, "--main", "main.dll", "-o", out, "--console"], 2, "--console belongs"),
        ("no progress window for pack", ["pack", app, "--main", "main.dll", "-o", out, "--no-progress-window"], 2,
         "--no-progress-window belongs"),
        ("description too long for a version block", ["build", app, "--main", "main.dll", "-o", out,
                                                      "--description", "d" * 40000], 2, "64 KiB"),
        ("attached data missing", ["build", "--attached-data", root + "/none.kay", "-o", out], 1, "does not exist"),
        ("attached data too large", ["build", "--attached-data", sparse, "-o", out], 1, "too large"),
        ("output directory missing", ["pack", app, "--main", "main.dll", "-o", root + "/no/such/dir/x"], 1,
         "directory does not exist"),
        ("unknown option", ["pack", app, "--main", "main.dll", "-o", out, "--fast"], 2, "--fast"),
    ]
    # Directory specs the launcher could not expand, or that name nothing: one line each.
    target = ["build", app, "--main", "main.dll", "-o", out, "--target-dir"]
    option_cases += [
        ("spec empty", target + [""], 2, "--target-dir is empty"),
        ("spec unknown token", target + ["{TEMP}\\{TMP}"], 2, "unknown token at character 8"),
        ("spec empty token", target + ["{TEMP}\\{}"], 2, "empty token"),
        ("spec unclosed token", target + ["{TEMP}\\{PRODUCT"], 2, "without its \"}\""),
        ("spec token inside a token", target + ["{TE{MP}}"], 2, "without its \"}\""),
        ("spec stray brace", target + ["{TEMP}\\a}"], 2, "without its \"{\""),
        ("spec control character", target + ["{TEMP}\\a\tb"], 2, "control character"),
        ("spec too long", target + ["{TEMP}\\" + "a" * 1020], 2, "longer than 1024"),
        ("spec twice", target + ["{TEMP}\\a", "--cache"], 2, "mutually exclusive"),
        ("spec for pack", ["pack", app, "--main", "main.dll", "-o", out, "--cache"], 2, "belong to build"),
        ("name no folder for --cache", ["build", app, "--main", "main.dll", "-o", out, "--cache", "--name", "A/B"], 2,
         "cannot be a folder name"),
        ("name no folder for {product}", target + ["{TEMP}\\{product}", "--name", "con"], 2,
         "cannot be a folder name"),
        ("company no folder for {company}", target + ["{TEMP}\\{company}", "--name", "A", "--company", "B:C"], 2,
         "the company name \"B:C\" cannot be a folder name"),
    ]
    for what, arguments, code, fragment in option_cases:
        result = pack_tool(*arguments)
        lines = result.stderr.splitlines()
        check(result.returncode == code and len(lines) == 1 and fragment.encode() in lines[0],
              "%s: rc %d, %r" % (what, result.returncode, result.stderr))
        check(os.listdir(out_dir) == [], "%s: left %r" % (what, os.listdir(out_dir)))
    os.remove(sparse)

    # Rule: no other program takes part: an empty PATH and the old toolchain settings change no byte.
    plain = os.path.join(fresh_dir("bad_input/plain"), "app.exe")
    check(pack_tool("build", app, "--main", "main.dll", "-o", plain, "--quiet").returncode == 0, "plain build")
    # (case, extra arguments, environment)
    toolchain_rows = [
        ("empty PATH", [], {"PATH": "/nonexistent"}),
        ("old toolchain options", ["--toolchain-prefix", "/nonexistent/x-", "--linker=no-such-linker"], {}),
        ("old toolchain variables", [], {"TRAVEK_TOOLCHAIN_PREFIX": "/nonexistent/x-", "TRAVEK_LINKER": "none"}),
    ]
    for what, extra, environment in toolchain_rows:
        result = pack_tool("build", app, "--main", "main.dll", "-o", out, "--quiet", *extra,
                           env={**os.environ, **environment})
        check(result.returncode == 0 and result.stderr == b"" and read(out) == read(plain),
              "%s: rc %d, %r" % (what, result.returncode, result.stderr))
        if os.path.exists(out):
            os.remove(out)


def test_help():
    # Rule: each command has its own usage; the overview names them all; --version names libzstd's version.
    texts = {}
    for command in ("build", "pack", "list", "verify"):
        for arguments in ([command, "--help"], ["help", command], [command, "x", "--level", "3", "-h"]):
            result = pack_tool(*arguments)
            texts.setdefault(command, set()).add(result.stdout)
            check(result.returncode == 0 and b"travek-pack " + command.encode() in result.stdout.split(b"\n\n")[0],
                  "%s: rc %d, %r" % (arguments, result.returncode, result.stdout[:80]))
        check(len(texts[command]) == 1, "%s: the three ways to ask differ" % command)
    check(len({text for group in texts.values() for text in group}) == 4, "two commands share one usage")
    overview = pack_tool("--help").stdout.decode()
    check(all("  %s " % command in overview for command in texts), "overview: %r" % overview)
    version = pack_tool("--version")
    zstd_version = run(["zstd", "-V"]).stdout.decode()
    check(version.returncode == 0 and version.stdout.decode().startswith("travek-pack %s " % PACKER_VERSION)
          and version.stdout.decode().strip().endswith("(libzstd %s)" % zstd_version.split(" v")[1].split(",")[0]),
          "--version: %r, zstd %r" % (version.stdout, zstd_version))
    # Rule: a usage error points to the command's own usage.
    result = pack_tool("list", "--strict", "x")
    check(result.returncode == 2 and result.stderr.decode().endswith("(travek-pack list --help shows the usage)\n"),
          "usage hint: %r" % result.stderr)


def test_checks():
    root = fresh_dir("checks")
    dll = tiny_pe("dll")
    needs = probe_dll("needs_helper")
    helper = probe_dll("helper")
    # (case, files {path: bytes | None for a DLL}, --main, setup, options, exit code, fragment of the one line on
    # standard error: the error, or the warning when the exit code is 0; None when nothing is printed)
    cases = [
        # Rule: the main DLL is an x86-64 DLL that exports run_code.
        ("main without run_code", {"main.dll": probe_dll("no_run_code")}, "main.dll", None, [], 1,
         "does not export run_code"),
        ("main built for x86", {"main.dll": patched(dll, lambda d: pe_offset(d) + 4, 0x14C, 2)}, "main.dll", None,
         [], 1, "a DLL for x86 (32-bit)"),
        ("main with its export table outside the file",
         {"main.dll": patched(dll, lambda d: pe_offset(d) + 24 + 112, 0x7FFFFFF0, 4)}, "main.dll", None, [], 1,
         "a damaged DLL"),
        # Rule: an import is found in the importer's folder, the main DLL's folder, the top folder (any letter
        # case) or Windows; anything else is a warning naming both DLLs, and --strict makes it the error.
        ("import beside the importer", {"main.dll": needs, "helper.dll": helper}, "main.dll", None, [], 0, None),
        ("import in the top folder, main below it", {"bin/main.dll": needs, "helper.dll": helper}, "bin/main.dll",
         None, [], 0, None),
        ("import in the main DLL's folder, for a plugin", {"bin/main.dll": dll, "bin/helper.dll": helper,
                                                          "bin/plugins/p.dll": needs}, "bin/main.dll", None, [],
         0, None),
        ("import in another letter case", {"main.dll": needs, "HELPER.DLL": helper}, "main.dll", None, [], 0, None),
        ("an API set", {"main.dll": probe_dll("needs_api_set")}, "main.dll", None, [], 0, None),
        ("import only in an unrelated folder", {"main.dll": needs, "other/helper.dll": helper}, "main.dll", None,
         [], 0, "main.dll: imports helper.dll, which is in other\\ of the application folder"),
        ("a plugin's import missing", {"main.dll": dll, "plugins/p.dll": needs}, "main.dll", None, [], 0,
         "p.dll: imports helper.dll"),
        # Rule: the output and what --exclude matches stay out; a pattern without a slash matches a name at any
        # depth, one with a slash the path, a folder with all it holds; the main DLL cannot be left out.
        ("the output inside APPDIR", {"main.dll": None, "a.txt": b"a", "dist/app.kay": b"an older build"},
         "main.dll", None, ["-o", "{app}/dist/app.kay"], 0, None, ["main.dll", "a.txt"]),
        ("--exclude by name", {"main.dll": None, "a.pdb": b"1", "sub/b.pdb": b"2", "logs/x.txt": b"3",
                               "keep/logs.txt": b"4"}, "main.dll", None, ["--exclude", "*.pdb", "--exclude", "logs"],
         0, None, ["main.dll", "keep\\logs.txt"]),
        ("--exclude by path, over a name that cannot be packed", {"main.dll": None, "a/b/c.txt": b"1",
                                                                  "x/b/c.txt": b"2", "a/b/CON": b"3"},
         "main.dll", None, ["--exclude", "a/b/"], 0, None, ["main.dll", "x\\b\\c.txt"]),
        ("--exclude the main DLL", {"bin/main.dll": None}, "bin/main.dll", None, ["--exclude", "bin"], 1,
         "left out by --exclude \"bin\""),
        # Rule: the shell's wildcards: ? one character (a whole UTF-8 one), [...] one of a set or range, [!...]
        # none of it, a backslash the next character as it is; within a path no wildcard takes a slash.
        ("--exclude with ? and sets", {"main.dll": None, "log1.txt": b"1", "logé.txt": b"2", "log10.txt": b"3",
                                       "a.dat": b"4", "c.dat": b"5", "x.tmp": b"6", "a.tmp": b"7"}, "main.dll",
         None, ["--exclude", "log?.txt", "--exclude", "[ab].dat", "--exclude", "[!a-b]*.tmp"], 0, None,
         ["main.dll", "a.tmp", "c.dat", "log10.txt"]),
        ("--exclude with a backslash and [", {"main.dll": None, "a*b": b"1", "axb": b"2", "[x": b"3"}, "main.dll",
         None, ["--exclude", "a\\*b", "--exclude", "[x"], 0, None, ["main.dll", "axb"]),
        ("--exclude by path, * within one level", {"main.dll": None, "sub/a/x.log": b"1", "sub/a/b/x.log": b"2"},
         "main.dll", None, ["--exclude", "sub/*/x.log"], 0, None, ["main.dll", "sub\\a\\b\\x.log"]),
        # Rule: a symbolic link is packed as what it names; a loop, a link to nothing and a link out of APPDIR
        # (unless --follow-outside) are errors.
        ("link to a file", {"main.dll": None}, "main.dll", lambda app: os.symlink("main.dll", app + "/link.dll"),
         [], 0, None, ["main.dll", "link.dll"]),
        ("link to a folder", {"main.dll": None, "real/a": b"1"}, "main.dll",
         lambda app: os.symlink("real", app + "/alias"), [], 0, None, ["main.dll", "alias\\a", "real\\a"]),
        ("main a link", {"real.dll": None}, "main.dll", lambda app: os.symlink("real.dll", app + "/main.dll"), [],
         0, None, ["main.dll", "real.dll"]),
        ("link to a folder above it", {"main.dll": None, "sub/a": b"1"}, "main.dll",
         lambda app: os.symlink("..", app + "/sub/up"), [], 1, "symbolic link loop"),
        ("links naming each other", {"main.dll": None}, "main.dll",
         lambda app: (os.symlink("b", app + "/a"), os.symlink("a", app + "/b")), [], 1, "symbolic link loop"),
        ("link to nothing", {"main.dll": None}, "main.dll", lambda app: os.symlink("gone", app + "/x"), [], 1,
         "link to nothing"),
        ("link out of APPDIR", {"main.dll": None, "../outside/o.txt": b"o"}, "main.dll",
         lambda app: os.symlink("../outside", app + "/ext"), [], 1, "leads outside the application folder"),
        ("link out of APPDIR, --follow-outside", {"main.dll": None, "../outside/o.txt": b"o"}, "main.dll",
         lambda app: os.symlink("../outside", app + "/ext"), ["--follow-outside"], 0, None,
         ["main.dll", "ext\\o.txt"]),
        # Rule: empty folders cannot travel: one warning names the outermost of them.
        ("empty folders", {"main.dll": None, "full/a": b"1"}, "main.dll",
         lambda app: [os.makedirs(app + d) for d in ("/cache/a/b", "/logs", "/full/none")], [], 0,
         "3 empty folders are left out, since only folders that hold files travel: cache, full/none, logs"),
    ]
    # (the rows above may end with the entries the payload holds, in stream order)
    for i, (what, files, main, setup, options, code, fragment, *entries) in enumerate(cases):
        case_dir = fresh_dir("checks/%d" % i)
        app = make_app(case_dir + "/app", files)
        if setup:
            setup(app)
        out_dir = fresh_dir("checks/%d/out" % i)
        out = os.path.join(out_dir, "out.kay")
        options = [option.replace("{app}", app) for option in options]
        if "-o" in options:
            out = options[options.index("-o") + 1]
        else:
            options += ["-o", out]
        result = pack_tool("pack", app, "--main", main, "--quiet", *options)
        lines = result.stderr.decode().splitlines()
        check(result.returncode == code, "%s: rc %d, %r" % (what, result.returncode, lines))
        if fragment is None:
            check(lines == [], "%s: printed %r" % (what, lines))
        else:
            check(len(lines) == 1 and fragment in lines[0] and app in lines[0]
                  and ("warning:" in lines[0]) == (code == 0), "%s: %r" % (what, lines))
        check(os.path.exists(out) == (code == 0) and os.listdir(out_dir) in ([], ["out.kay"]),
              "%s: output %r" % (what, os.listdir(out_dir)))
        if entries and code == 0:
            names = [name for name, _ in parse_entry_stream(decode_frame(split_attached_data(read(out))))]
            check(names == entries[0], "%s: entries %r" % (what, names))


def importing_dll(dlls, name="main.dll"):
    """A DLL that exports run_code and imports one function from each DLL named (import libraries made here)."""
    key = ("importing", name, tuple(dlls))
    if key not in _dll_cache:
        folder = os.path.join(WORK, "importing_dlls", "%d" % len(_dll_cache))
        os.makedirs(folder, exist_ok=True)
        libraries, lines = [], []
        for i, dll in enumerate(dlls):
            write(os.path.join(folder, "%d.def" % i), "LIBRARY %s\nEXPORTS\nimported_%d\n" % (dll, i))
            libraries.append(os.path.join(folder, "%d.a" % i))
            subprocess.run(["x86_64-w64-mingw32-dlltool", "-d", os.path.join(folder, "%d.def" % i), "-l",
                            libraries[-1]], check=True)
            lines.append("__declspec(dllimport) int imported_%d(void);\n" % i)
        calls = " + ".join("imported_%d()" % i for i in range(len(dlls))) or "0"
        source = os.path.join(folder, "main.c")
        write(source, "".join(lines) + "__declspec(dllexport) int run_code(int c, void *v, void *p) { return %s; }\n"
              % calls)
        out = os.path.join(folder, name)
        subprocess.run([MINGW_GCC, "-shared", "-o", out, source, *libraries], check=True)
        _dll_cache[key] = read(out)
    return _dll_cache[key]


def debian_mingw_folders(dll):
    """The folders of Debian's mingw-w64 on this machine that hold the DLL, as the hint names them."""
    compiler = "/usr/lib/gcc/x86_64-w64-mingw32"
    folders = sorted(os.path.join(compiler, d) for d in os.listdir(compiler)) if os.path.isdir(compiler) else []
    return [f for f in folders + ["/usr/x86_64-w64-mingw32/lib"] if os.path.isfile(os.path.join(f, dll))]


def test_import_checks():
    needs = probe_dll("needs_helper")
    helper = probe_dll("helper")
    later = ["d3d11.dll", "d3d12.dll", "dxgi.dll", "SHCORE.dll", "dwrite.dll", "ucrtbase.dll"]
    missing = ", which is neither in the application folder nor a DLL that %s has"
    vista = missing % "every Windows from Vista to 10"
    not_looked = (", which is in %s\\ of the application folder, and the loader does not look there: it looks beside "
                  "the DLL that imports it, beside the main DLL and in the top folder")
    runtime_hint = ("; it is a mingw-w64 run-time DLL%s: --search-dir DIR takes it in, or link with -static-libgcc "
                    "-static-libstdc++ (and -static for libwinpthread-1.dll)")

    def where(dll):
        folders = debian_mingw_folders(dll)
        return " (Debian's mingw-w64 keeps it in %s)" % " or ".join(folders) if folders else ""

    error, warning = "travek-pack: error: {app}/", "travek-pack: warning: {app}/"
    # (case, files {path: bytes}, --main, options, exit code, the exact lines on standard error)
    cases = [
        # Rule: --strict lists every import found nowhere, each an error line, then their count naming --strict.
        ("one missing, --strict", {"main.dll": needs}, "main.dll", ["--strict"], 1,
         [error + "main.dll: imports helper.dll" + vista,
          "travek-pack: 1 DLL import is not found; --strict makes that an error"]),
        ("two missing, --strict", {"main.dll": needs, "plugins/p.dll": needs}, "main.dll", ["--strict"], 1,
         [error + "main.dll: imports helper.dll" + vista, error + "plugins/p.dll: imports helper.dll" + vista,
          "travek-pack: 2 DLL imports are not found; --strict makes each an error"]),
        # Rule: a DLL that is only in a folder the loader does not search says so in its own line.
        ("import in lib/", {"main.dll": needs, "lib/helper.dll": helper}, "main.dll", [], 0,
         [warning + "main.dll: imports helper.dll" + not_looked % "lib"]),
        ("import in lib/, --strict", {"main.dll": needs, "lib/helper.dll": helper}, "main.dll", ["--strict"], 1,
         [error + "main.dll: imports helper.dll" + not_looked % "lib",
          "travek-pack: 1 DLL import is not found; --strict makes that an error"]),
        # Rule: --windows V counts the DLLs every Windows from V to 10 has (default vista, dxgi among them).
        ("later DLLs, default", {"main.dll": importing_dll(later)}, "main.dll", [], 0,
         [warning + "main.dll: imports %s" % dll + vista for dll in later if dll != "dxgi.dll"]),
        ("later DLLs, --windows vista", {"main.dll": importing_dll(later)}, "main.dll", ["--windows", "vista"], 0,
         [warning + "main.dll: imports %s" % dll + vista for dll in later if dll != "dxgi.dll"]),
        ("later DLLs, --windows 7", {"main.dll": importing_dll(later)}, "main.dll", ["--windows", "7"], 0,
         [warning + "main.dll: imports %s" % dll + missing % "every Windows from 7 to 10"
          for dll in ("d3d12.dll", "SHCORE.dll", "ucrtbase.dll")]),
        ("later DLLs, --windows 8", {"main.dll": importing_dll(later)}, "main.dll", ["--windows=8"], 0,
         [warning + "main.dll: imports %s" % dll + missing % "every Windows from 8 to 10"
          for dll in ("d3d12.dll", "ucrtbase.dll")]),
        ("later DLLs, --windows 10, --strict", {"main.dll": importing_dll(later)}, "main.dll",
         ["--windows", "10", "--strict"], 0, []),
        ("--windows xp", {"main.dll": needs}, "main.dll", ["--windows", "xp"], 2,
         ["travek-pack: --windows takes vista, 7, 8 or 10, not \"xp\" (travek-pack pack --help shows the usage)"]),
        # Rule: a mingw-w64 run-time DLL found nowhere: where Debian keeps it (when it is there), --search-dir and
        # the static link options.
        ("mingw run-time DLLs missing", {"main.dll": importing_dll(["libstdc++-6.dll", "libwinpthread-1.dll"])},
         "main.dll", [], 0,
         [warning + "main.dll: imports %s" % dll + vista + runtime_hint % where(dll)
          for dll in ("libstdc++-6.dll", "libwinpthread-1.dll")]),
        ("mingw run-time DLL in no search folder", {"main.dll": importing_dll(["libgomp-1.dll"])}, "main.dll",
         ["--search-dir", "{app}/..", "--strict"], 1,
         [error + "main.dll: imports libgomp-1.dll" + vista + runtime_hint % where("libgomp-1.dll"),
          "travek-pack: 1 DLL import is not found; --strict makes that an error"]),
        # Rule: a search folder must be a folder.
        ("--search-dir missing", {"main.dll": needs}, "main.dll", ["--search-dir", "{app}/nothing"], 1,
         ["travek-pack: {app}/nothing: the --search-dir folder does not exist"]),
    ]
    for i, (what, files, main, options, code, expected) in enumerate(cases):
        case_dir = fresh_dir("import_checks/%d" % i)
        app = make_app(case_dir + "/app", files)
        out = os.path.join(case_dir, "out.kay")
        options = [option.replace("{app}", app) for option in options]
        result = pack_tool("pack", app, "--main", main, "--quiet", "-o", out, *options)
        lines = result.stderr.decode().splitlines()
        expected = [line.replace("{app}", app) for line in expected]
        check(result.returncode == code and lines == expected, "%s: rc %d, %r, not %r" % (
            what, result.returncode, lines, expected))
        check(os.path.exists(out) == (code == 0) and sorted(os.listdir(case_dir)) in (["app"], ["app", "out.kay"]),
              "%s: left %r" % (what, os.listdir(case_dir)))


def cxx_app(root):
    """An application folder whose main DLL is a C++ DLL built against mingw-w64's run-time DLLs."""
    source = os.path.join(root, "main.cpp")
    write(source, "#include <iostream>\n#include <string>\n#include <thread>\n"
                  "extern \"C\" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {\n"
                  "  std::string text = \"hello\"; std::thread([&] { std::cout << text << std::endl; }).join();\n"
                  "  return 0;\n}\n")
    app = os.path.join(root, "app")
    os.makedirs(app)
    subprocess.run([MINGW_GCC.replace("gcc", "g++"), "-shared", "-o", os.path.join(app, "main.dll"), source],
                   check=True)
    write(os.path.join(app, "data", "config.txt"), "x")
    return app


def test_search_dir():
    # Rule: --search-dir takes in every DLL of the import graph that neither APPDIR nor Windows provides, in one
    # pass, beside the DLL that needs it; the summary names each and where it came from; the output is the same
    # over builds, and the same as from a folder that holds those DLLs already.
    root = fresh_dir("search_dir")
    app = cxx_app(root)
    runtime = {dll: debian_mingw_folders(dll)[0] for dll in ("libstdc++-6.dll", "libgcc_s_seh-1.dll",
                                                             "libwinpthread-1.dll")}
    search = []
    for folder in runtime.values():
        search += [] if folder in search else [folder]
    options = [arg for folder in search for arg in ("--search-dir", folder)]
    outputs = []
    for i in range(2):
        out = os.path.join(fresh_dir("search_dir/out%d" % i), "app.exe")
        result = pack_tool("build", app, "--main", "main.dll", "-o", out, "--level", "1", "--name", "Hello",
                           *options)
        lines = result.stdout.decode().splitlines()
        check(result.returncode == 0 and result.stderr == b"", "build %d: %r" % (i, result.stderr))
        taken = [line for line in lines if line.startswith("travek-pack: took in ")]
        expected = ["travek-pack: took in %s from %s (%s imports it)" % (dll, runtime[dll], importer) for dll, importer
                    in (("libgcc_s_seh-1.dll", "main.dll"), ("libstdc++-6.dll", "main.dll"),
                        ("libwinpthread-1.dll", "libgcc_s_seh-1.dll"))]
        check(taken == expected, "build %d: %r, not %r" % (i, taken, expected))
        outputs.append(read(out) if os.path.exists(out) else b"")
        # Rule: a DLL that is mostly debug data gets one line with what stripping it would save (strip's own
        # figure, to a tenth of a megabyte).
        stripped = os.path.join(root, "stripped.dll")
        shutil.copy(os.path.join(runtime["libstdc++-6.dll"], "libstdc++-6.dll"), stripped)
        subprocess.run(["x86_64-w64-mingw32-strip", stripped], check=True)
        size = os.path.getsize(os.path.join(runtime["libstdc++-6.dll"], "libstdc++-6.dll"))
        saved = size - os.path.getsize(stripped)
        notes = [re.fullmatch(r"travek-pack: (\S+) is ([\d.]+) MB, (\d+) % of it debug data: stripped \(strip, or -s "
                              r"when linking\) it would be ([\d.]+) MB smaller", line) for line in lines]
        notes = [note.groups() for note in notes if note]
        check(len(notes) == 1 and notes[0][0] == "libstdc++-6.dll" and abs(float(notes[0][3]) - saved / 1e6) <= 0.1
              and notes[0][2] == "%d" % round(100.0 * float(notes[0][3]) * 1e6 / size, 0),
              "debug data note: %r (strip saves %d of %d)" % (notes, saved, size))
    check(outputs[0] and outputs[0] == outputs[1], "two builds with --search-dir differ")
    attached = launcher_constants(pefile.PE(os.path.join(root, "out0", "app.exe")))["data"]
    entries = parse_entry_stream(decode_frame(split_attached_data(attached)))
    expected = {"main.dll": read(os.path.join(app, "main.dll")), "data\\config.txt": b"x"}
    expected.update({dll: read(os.path.join(folder, dll)) for dll, folder in runtime.items()})
    check([name for name, _ in entries] == ["main.dll", "data\\config.txt", "libgcc_s_seh-1.dll", "libstdc++-6.dll",
                                            "libwinpthread-1.dll"] and dict(entries) == expected,
          "entries: %r" % [name for name, _ in entries])
    # The same folder with the DLLs copied in by hand makes the same bytes.
    for dll, folder in runtime.items():
        shutil.copy(os.path.join(folder, dll), os.path.join(app, dll))
    out = os.path.join(fresh_dir("search_dir/by_hand"), "app.exe")
    result = pack_tool("build", app, "--main", "main.dll", "-o", out, "--level", "1", "--name", "Hello", "--quiet",
                       "--strict")
    check(result.returncode == 0 and read(out) == outputs[0], "by hand: %r" % result.stderr)
    for dll in runtime:
        os.remove(os.path.join(app, dll))

    # Rule: list --imports resolves a folder or a DLL before packing as build does, search folders included.
    expected_listing = [
        "main.dll", "    KERNEL32.dll                         Windows",
        "    msvcrt.dll                           Windows",
        "    libgcc_s_seh-1.dll                   libgcc_s_seh-1.dll (taken in from %s)" % runtime["libgcc_s_seh-1.dll"],
        "    libstdc++-6.dll                      libstdc++-6.dll (taken in from %s)" % runtime["libstdc++-6.dll"]]
    for target in (app, os.path.join(app, "main.dll")):
        result = pack_tool("list", "--imports", target, *options)
        lines = result.stdout.decode().splitlines()
        check(result.returncode == 0 and lines[:5] == expected_listing and lines[-1] == "4 DLLs with 13 imports; 0 not "
              "found" and "libwinpthread-1.dll" in lines, "list --imports %s: %r" % (target, lines))
    result = pack_tool("list", "--imports", os.path.join(app, "main.dll"))
    lines = result.stdout.decode().splitlines()
    check(result.returncode == 0 and lines[-1] == "1 DLLs with 4 imports; 2 not found" and
          "    libstdc++-6.dll                      NOT FOUND" in lines, "list --imports without --search-dir: %r" % lines)


# --- the image ----------------------------------------------------------------------------

def constants_layout():
    """The #defines of format/constants_section.h: the offsets the launcher and the packer share."""
    header = os.path.join(SOURCE_DIR, "format", "constants_section.h")
    values = {}
    for name, value in re.findall(r"^#define TRAVEK_(\w+) (.+)$", read(header).decode(), re.M):
        values[name] = value.strip('"') if value.startswith('"') else int(value)
    return values


LAYOUT = None


def image(path, fast=False):
    return pefile.PE(path, fast_load=fast)


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def section(pe, name):
    found = [s for s in pe.sections if s.Name.rstrip(b"\0") == name]
    return found[0] if found else None


def resources(pe):
    """{(type, id, language): bytes} of every resource."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def version_fields(pe):
    """(fixed part as a dict, [string table names], {key: text}, [translations]) as pefile reads them."""
    fixed = pe.VS_FIXEDFILEINFO[0].dump_dict()
    fixed = {key: value["Value"] for key, value in fixed.items() if isinstance(value, dict)}
    tables, strings, translations = [], {}, []
    data = pe.__data__
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables.append(table.LangID.decode())
                # pefile's decoded values lose characters beyond U+FFFF: read the units at its offsets.
                for key, (_, value_at) in table.entries_offsets.items():
                    end = value_at
                    while data[end:end + 2] != b"\0\0":
                        end += 2
                    strings[key.decode()] = bytes(data[value_at:end]).decode("utf-16-le")
        elif info.Key == b"VarFileInfo":
            translations += [var.entry for var in info.Var]
    return fixed, tables, strings, translations


def launcher_constants(pe):
    """The constants section's values: the attached data's length and bytes, the strings, the entry addresses."""
    data = section(pe, LAYOUT["CONSTANTS_SECTION"].encode()).get_data()

    def text(offset, units):
        raw = data[offset:offset + 2 * units]
        return raw.decode("utf-16-le").split("\0")[0]

    size = struct.unpack_from("<Q", data, LAYOUT["ATTACHED_DATA_SIZE_OFFSET"])[0]
    at = LAYOUT["ATTACHED_DATA_OFFSET"]
    return {"size": size, "data": data[at:at + size],
            "name": text(LAYOUT["PRODUCT_NAME_OFFSET"], LAYOUT["NAME_UNITS"]),
            "company": text(LAYOUT["COMPANY_NAME_OFFSET"], LAYOUT["NAME_UNITS"]),
            "file_version": text(LAYOUT["FILE_VERSION_OFFSET"], LAYOUT["VERSION_UNITS"]),
            "product_version": text(LAYOUT["PRODUCT_VERSION_OFFSET"], LAYOUT["VERSION_UNITS"]),
            "target_directory_spec": data[LAYOUT["TARGET_DIRECTORY_SPEC_OFFSET"]:][
                :2 * LAYOUT["TARGET_DIRECTORY_SPEC_UNITS"]],
            "digest": data[LAYOUT["ATTACHED_DATA_DIGEST_OFFSET"]:][:LAYOUT["ATTACHED_DATA_DIGEST_BYTES"]],
            "gui_entry": struct.unpack_from("<I", data, LAYOUT["GUI_ENTRY_OFFSET"])[0],
            "console_entry": struct.unpack_from("<I", data, LAYOUT["CONSOLE_ENTRY_OFFSET"])[0],
            "flags": struct.unpack_from("<I", data, LAYOUT["LAUNCHER_FLAGS_OFFSET"])[0]}


def layout_problems(pe, file_length):
    """What is wrong with the section table and the header fields that follow from it."""
    problems = []
    header = pe.OPTIONAL_HEADER
    sections = pe.sections
    names = [s.Name.rstrip(b"\0") for s in sections]
    if names[-3:] != [LAYOUT["CONSTANTS_SECTION"].encode(), b".rsrc", b".reloc"]:
        problems.append("last sections %r" % names[-3:])
    if sections[0].PointerToRawData != header.SizeOfHeaders:
        problems.append("the first section does not start at SizeOfHeaders")
    for before, after in zip(sections, sections[1:]):
        if align(before.VirtualAddress + before.Misc_VirtualSize, header.SectionAlignment) != after.VirtualAddress:
            problems.append("%r and %r are not adjacent in memory" % (before.Name, after.Name))
        if before.PointerToRawData + before.SizeOfRawData != after.PointerToRawData:
            problems.append("%r and %r are not adjacent in the file" % (before.Name, after.Name))
    for s in sections:
        if s.VirtualAddress % header.SectionAlignment or s.PointerToRawData % header.FileAlignment or \
                s.SizeOfRawData % header.FileAlignment:
            problems.append("%r is not aligned" % s.Name)
    # The sections the packer writes hold all their bytes in the file (only .data has zero-filled memory).
    for s in sections[-3:]:
        if s.SizeOfRawData < s.Misc_VirtualSize:
            problems.append("%r holds less than its size" % s.Name)
    last = sections[-1]
    if last.PointerToRawData + last.SizeOfRawData != file_length:
        problems.append("the file does not end with the last section")
    if header.SizeOfImage != align(last.VirtualAddress + last.Misc_VirtualSize, header.SectionAlignment):
        problems.append("SizeOfImage %#x" % header.SizeOfImage)
    initialized = sum(s.SizeOfRawData for s in sections if s.Characteristics & 0x40)
    if header.SizeOfInitializedData != initialized:
        problems.append("SizeOfInitializedData %#x, not %#x" % (header.SizeOfInitializedData, initialized))
    directories = header.DATA_DIRECTORY
    rsrc, reloc = section(pe, b".rsrc"), section(pe, b".reloc")
    if (directories[2].VirtualAddress, directories[2].Size) != (rsrc.VirtualAddress, rsrc.Misc_VirtualSize):
        problems.append("the resource directory is not the .rsrc section")
    if not reloc.VirtualAddress <= directories[5].VirtualAddress < reloc.VirtualAddress + reloc.Misc_VirtualSize:
        problems.append("the base relocations are not in .reloc")
    if directories[4].VirtualAddress or directories[4].Size:
        problems.append("a certificate directory")
    return problems


def relocated_pointers(pe):
    """{rva of the pointer: the rva it points to} for every 64-bit base relocation."""
    pointers = {}
    base = pe.OPTIONAL_HEADER.ImageBase
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for entry in block.entries:
            if entry.type == 10:  # IMAGE_REL_BASED_DIR64
                pointers[entry.rva] = pe.get_qword_at_rva(entry.rva) - base
            elif entry.type != 0:  # padding
                pointers[entry.rva] = None
    return pointers


def image_dimensions(data):
    """(width, height) of an icon image: a PNG's IHDR or a bitmap's header (its height counts the mask)."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return struct.unpack_from(">II", data, 16)
    width, height = struct.unpack_from("<ii", data, 4)
    return width, height // 2


def icon_group_entries(pe):
    """[(width, height, bit count, id)] of icon group 1, and {id: image bytes} of the icons."""
    found = resources(pe)
    group = found[(14, 1, 0)]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    assert (reserved, kind) == (0, 1)
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        entries.append((width or 256, height or 256, bits, icon_id))
    return entries, {key[1]: data for key, data in found.items() if key[0] == 3}


def small_ico():
    """A one-image 16x16 icon."""
    pixels = b"\x20\x40\xc0\xff" * 256
    mask = b"\0" * 64
    dib = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0) + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(dib), 22) + dib


def png_image(size):
    """A plain square RGBA PNG."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + b"\x10\x80\xf0\xff" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ico_file(images):
    """An .ico of (width, image bytes) in this order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, data in images:
        out += struct.pack("<BBBBHHII", width % 256, width % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def test_image():
    root = fresh_dir("image")
    app = make_app(root + "/app", {"main.dll": None})
    data = os.path.join(root, "tiny.kay")
    check(pack_tool("pack", app, "--main", "main.dll", "-o", data, "--quiet").returncode == 0, "pack")
    attached = read(data)
    exe = os.path.join(root, "launcher.exe")
    result = pack_tool("build", "--attached-data", data, "-o", exe, "--quiet")
    if not check(result.returncode == 0, "build around attached data: %s" % result.stderr.decode()):
        return
    pe = image(exe)

    # Rule: the image header holds exactly these values and imports only these DLLs.
    header, file_header = pe.OPTIONAL_HEADER, pe.FILE_HEADER
    expected = [("Machine", file_header.Machine, 0x8664), ("Characteristics", file_header.Characteristics, 0x22),
                ("TimeDateStamp", file_header.TimeDateStamp, 0), ("Magic", header.Magic, 0x20B),
                ("Subsystem", header.Subsystem, 2), ("MajorSubsystemVersion", header.MajorSubsystemVersion, 6),
                ("MinorSubsystemVersion", header.MinorSubsystemVersion, 0),
                ("DllCharacteristics", header.DllCharacteristics, 0x8160),
                ("SizeOfStackReserve", header.SizeOfStackReserve, 0x1000000),
                ("SizeOfStackCommit", header.SizeOfStackCommit, 0x1000),
                ("SizeOfHeapReserve", header.SizeOfHeapReserve, 0x100000),
                ("SizeOfHeapCommit", header.SizeOfHeapCommit, 0x1000)]
    for key, value, wanted in expected:
        check(value == wanted, "%s is %#x, not %#x" % (key, value, wanted))
    # shell32 is loaded at run time, by the parent alone, so it is no load-time import.
    imports = sorted(entry.dll.decode() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    check(imports == ["KERNEL32.dll", "msvcrt.dll"], "imports: %r" % imports)

    # Rule: the sections follow each other, the header fields match them, and the checksum is the PE checksum
    # (pefile's own, on an image it has not parsed further: it rewrites what it parses before summing).
    for problem in layout_problems(pe, len(read(exe))):
        check(False, "layout: " + problem)
    check(header.CheckSum != 0 and header.CheckSum == image(exe, fast=True).generate_checksum(),
          "checksum %#x" % header.CheckSum)

    # Rule: the relocations stay those of the linked code: every one lies in, and points into, the sections
    # before the constants, except the launcher's pointers to its constants, which point at their places.
    constants = section(pe, LAYOUT["CONSTANTS_SECTION"].encode())
    pointers = relocated_pointers(pe)
    code_end = constants.VirtualAddress
    check(all(rva < code_end for rva in pointers), "a relocation lies outside the linked sections")
    targets = {target - constants.VirtualAddress for target in pointers.values()
               if target is not None and target >= code_end}
    wanted = {LAYOUT[key + "_OFFSET"] for key in ("ATTACHED_DATA", "ATTACHED_DATA_SIZE", "PRODUCT_NAME",
                                                   "COMPANY_NAME", "FILE_VERSION", "PRODUCT_VERSION",
                                                   "TARGET_DIRECTORY_SPEC", "LAUNCHER_FLAGS", "ATTACHED_DATA_DIGEST")}
    check(targets == wanted, "pointers into the constants section at %r, not %r" % (sorted(targets), sorted(wanted)))
    check(all(target is not None and target < header.SizeOfImage for target in pointers.values()),
          "a relocated pointer leaves the image")

    # Rule: the constants give the attached data's length and the product strings; the data is the file's.
    constants = launcher_constants(pe)
    strings_of = {key: constants[key] for key in ("size", "name", "company", "file_version", "product_version")}
    check(strings_of == {"size": len(attached), "name": "Travek", "company": "Travek", "file_version": PRODUCT_VERSION,
                         "product_version": PRODUCT_VERSION}, "constants %r" % strings_of)
    check(constants["data"] == attached, "the attached data in the image differs from the file")

    # Rule: by default a GUI program, entered through the run-time library's GUI start-up routine; the console
    # routine the constants name lies in the code too.
    text_section = section(pe, b".text")
    in_text = lambda rva: text_section.VirtualAddress <= rva < text_section.VirtualAddress + text_section.Misc_VirtualSize
    check(header.AddressOfEntryPoint == constants["gui_entry"] and in_text(constants["console_entry"]) and
          constants["console_entry"] != constants["gui_entry"], "entry %#x, constants %r" % (
              header.AddressOfEntryPoint, (constants["gui_entry"], constants["console_entry"])))

    # Rule: the manifest, id 1, language neutral, is the toolkit's file as it is.
    found = resources(pe)
    check(sorted(found) == [(3, i, 0) for i in range(1, 11)] + [(14, 1, 0), (16, 1, 0), (24, 1, 0)],
          "resources %r" % sorted(found))
    manifest = found.get((24, 1, 0), b"")
    check(manifest == read(os.path.join(SOURCE_DIR, "resources", "travek.manifest")), "manifest bytes")
    for needle in ('type="win32"', 'version="1.0.0.0"', "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
                   "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                   "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                   'xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>',
                   'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" '
                   'publicKeyToken="6595b64144ccf1df" language="*"',
                   'level="asInvoker" uiAccess="false"'):
        check(needle in manifest.decode(), "manifest lacks %s" % needle)

    # Rule: the version block, id 1: every field of the fixed part, the seven keys of table 000004b0, the
    # translation.
    fixed, tables, strings, translations = version_fields(pe)
    default_ms, default_ls = version_numbers(PRODUCT_VERSION)
    wanted_fixed = {"Signature": 0xFEEF04BD, "StrucVersion": 0x10000, "FileVersionMS": default_ms,
                    "FileVersionLS": default_ls, "ProductVersionMS": default_ms, "ProductVersionLS": default_ls,
                    "FileFlagsMask": 0x3F,
                    "FileFlags": 0, "FileOS": 0x4, "FileType": 0x1, "FileSubtype": 0, "FileDateMS": 0,
                    "FileDateLS": 0}
    check(fixed == wanted_fixed, "fixed part %r" % fixed)
    check(tables == ["000004b0"], "string tables %r" % tables)
    check(strings == {"CompanyName": "Travek", "ProductName": "Travek",
                      "FileDescription": "Travek - Single-file application launcher", "ProductVersion": PRODUCT_VERSION,
                      "FileVersion": PRODUCT_VERSION, "OriginalFilename": "launcher.exe", "InternalName": "Travek"},
          "strings %r" % strings)
    check(translations == [{b"Translation": "0x0000 0x04b0"}], "translation %r" % translations)

    # Rule: the icon group, id 1: ten 32-bit images 256..16 with ids 1..10, the largest a PNG, each image
    # as large as its entry says.
    entries, icons = icon_group_entries(pe)
    check([e[0] for e in entries] == [256, 128, 96, 64, 48, 40, 32, 24, 20, 16], "sizes %r" % entries)
    check(all(e[2] == 32 for e in entries) and [e[3] for e in entries] == list(range(1, 11)), "depths/ids")
    check(icons.get(1, b"").startswith(b"\x89PNG\r\n\x1a\n"), "the 256-pixel image is not PNG")
    check(all(icons.get(i, b"").startswith(b"(\0\0\0") for i in range(2, 11)), "a small image is not a bitmap")
    check(all(image_dimensions(icons.get(e[3], b"(" + b"\0" * 15)) == e[:2] for e in entries),
          "an image's size differs from its group entry")

    # Rule: the options reach the version block, the constants and the header, any text taken as it is:
    # numbers are decimal, no field's text is read as another's placeholder, and a later version option wins.
    icon = os.path.join(root, "small.ico")
    write(icon, small_ico())
    mixed_icon = os.path.join(root, "mixed.ico")
    write(mixed_icon, ico_file([(48, png_image(48)), (16, small_ico()[22:])]))
    default_icons = [256, 128, 96, 64, 48, 40, 32, 24, 20, 16]
    # (options, {field: value} differing from the defaults)
    option_rows = [
        (["--name", 'Zoë "Q" \\ 😀', "--description", "Does ∑ things", "--version", "1.2.65535.0", "--icon", icon],
         {"name": 'Zoë "Q" \\ 😀', "description": "Does ∑ things", "file_version": "1.2.65535.0",
          "product_version": "1.2.65535.0", "icons": [16]}),
        (["--version", "1.010.0.0"], {"file_version": "1.010.0.0", "product_version": "1.010.0.0"}),
        (["--name", "A @DESCRIPTION@ @VERSION@ @NAME@", "--description", "@NAME@ d", "--company", "@NAME@ Co",
          "--version", "0.0.0.7", "--icon", mixed_icon],
         {"name": "A @DESCRIPTION@ @VERSION@ @NAME@", "description": "@NAME@ d", "company": "@NAME@ Co",
          "file_version": "0.0.0.7", "product_version": "0.0.0.7", "icons": [48, 16]}),
        (["--name", "Tool", "--company", "ACME Ltd.", "--copyright", "© 2026 ACME", "--file-version", "2.0.0.1",
          "--product-version", "2.1.0.0"],
         {"name": "Tool", "company": "ACME Ltd.", "copyright": "© 2026 ACME", "file_version": "2.0.0.1",
          "product_version": "2.1.0.0"}),
        (["--version", "1.0.0.0", "--file-version", "1.0.0.5"], {"file_version": "1.0.0.5", "product_version": "1.0.0.0"}),
        (["--console"], {"subsystem": 3}),
        (["--no-progress-window"], {"flags": LAYOUT["FLAG_NO_PROGRESS_WINDOW"]}),
    ]
    defaults = {"name": "Travek", "company": None, "description": "Single-file application launcher",
                "copyright": None, "file_version": PRODUCT_VERSION, "product_version": PRODUCT_VERSION, "icons": default_icons,
                "subsystem": 2, "flags": 0}

    for i, (options, changes) in enumerate(option_rows):
        row = {**defaults, **changes}
        company = row["company"] or row["name"]
        named = os.path.join(root, "named%d.exe" % i)
        result = pack_tool("build", "--attached-data", data, "-o", named, "--quiet", *options)
        if not check(result.returncode == 0, "build with %r: %s" % (options, result.stderr.decode())):
            continue
        pe = image(named)
        fixed, _, strings, _ = version_fields(pe)
        check((fixed["FileVersionMS"], fixed["FileVersionLS"]) == version_numbers(row["file_version"]) and
              (fixed["ProductVersionMS"], fixed["ProductVersionLS"]) == version_numbers(row["product_version"]),
              "%r: fixed version %r" % (options, fixed))
        wanted_strings = {"CompanyName": company, "ProductName": row["name"], "InternalName": row["name"],
                          "FileDescription": row["name"] + " - " + row["description"],
                          "OriginalFilename": "named%d.exe" % i, "FileVersion": row["file_version"],
                          "ProductVersion": row["product_version"]}
        if row["copyright"]:
            wanted_strings["LegalCopyright"] = row["copyright"]
        check(strings == wanted_strings, "%r: strings %r" % (options, strings))
        constants = launcher_constants(pe)
        wanted = {"name": row["name"], "company": company, "file_version": row["file_version"],
                  "product_version": row["product_version"], "flags": row["flags"]}
        check({key: constants[key] for key in wanted} == wanted, "%r: constants %r" % (options, constants))
        entry = constants["console_entry" if row["subsystem"] == 3 else "gui_entry"]
        check((pe.OPTIONAL_HEADER.Subsystem, pe.OPTIONAL_HEADER.AddressOfEntryPoint) == (row["subsystem"], entry),
              "%r: subsystem %d, entry %#x" % (options, pe.OPTIONAL_HEADER.Subsystem,
                                               pe.OPTIONAL_HEADER.AddressOfEntryPoint))
        entries, icons = icon_group_entries(pe)
        check([e[0] for e in entries] == row["icons"] and
              all(image_dimensions(icons[e[3]]) == e[:2] for e in entries),
              "%r: icons %r" % (options, entries))
        check(not layout_problems(pe, len(read(named))) and
              pe.OPTIONAL_HEADER.CheckSum == image(named, fast=True).generate_checksum(),
              "%r: layout or checksum" % options)

    # Rule: a build without --name says once, on standard error, which name and version it used.
    # (options, the line on standard error)
    notice_rows = [
        ([], b'travek-pack: no --name given: the launcher is named "Travek", version %s\n' % PRODUCT_VERSION.encode()),
        (["--file-version", "1.2.3.4"], b'travek-pack: no --name given: the launcher is named "Travek", version 1.2.3.4\n'),
        (["--name", "Travek"], b""),
        (["--quiet"], b""),
    ]
    for options, line in notice_rows:
        result = pack_tool("build", "--attached-data", data, "-o", os.path.join(root, "notice.exe"), *options)
        check(result.returncode == 0 and result.stderr == line, "%r: %r" % (options, result.stderr))

    # Rule: the directory spec (default, --target-dir, --cache) and the SHA-256 of the attached data
    # are compiled in, the spec as NUL-terminated UTF-16.
    digest = hashlib.sha256(read(data)).digest()
    for options, spec in (([], "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"),
                          (["--target-dir", "{HOME}\\Zoë {product}"], "{HOME}\\Zoë {product}"),
                          (["--cache"], "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}")):
        spec_exe = os.path.join(root, "spec.exe")
        result = pack_tool("build", "--attached-data", data, "-o", spec_exe, "--quiet", *options)
        if check(result.returncode == 0, "build %r: %s" % (options, result.stderr.decode())):
            spec_constants = launcher_constants(image(spec_exe))
            # NUL-terminated UTF-16 inside its place
            check(spec_constants["target_directory_spec"].startswith((spec + "\0").encode("utf-16-le")),
                  "spec %r, not %r" % (spec_constants["target_directory_spec"][:2 * len(spec) + 2], spec))
            check(spec_constants["digest"] == digest, "the digest of the attached data differs (%r)" % options)


def test_install():
    # Rule: cmake --install gives a toolkit for Linux and Windows that works wherever it is moved, and names a
    # missing part.
    root = fresh_dir("install")
    prefix = os.path.join(root, "prefix")
    result = run(["cmake", "--install", HOST_BUILD, "--prefix", prefix])
    if not check(result.returncode == 0, "cmake --install: %s" % result.stderr.decode()):
        return
    moved = os.path.join(root, "elsewhere")
    shutil.move(prefix, moved)
    parts = ["bin/travek-pack", "bin/travek-pack.exe", "share/travek/launcher.exe", "share/travek/travek.manifest",
             "share/travek/travek.ico", "include/travek/travek.h", "lib/cmake/Travek/TravekConfig.cmake",
             "lib/cmake/Travek/TravekConfigVersion.cmake", "lib/cmake/Travek/TravekStage.cmake",
             "share/travek/examples/hello/CMakeLists.txt", "share/travek/examples/hello/hello.cpp"]
    installed = sorted(os.path.relpath(os.path.join(d, f), moved) for d, _, files in os.walk(moved) for f in files)
    check(installed == sorted(parts), "installed toolkit: %r" % installed)
    app = make_app(root + "/app", {"main.dll": None, "a.txt": b"a"})
    exe = os.path.join(root, "app.exe")
    packer = os.path.join(moved, "bin", "travek-pack")
    # With no program on PATH at all: the packer needs none.
    result = run([packer, "build", app, "--main", "main.dll", "-o", exe, "--quiet"], env={"PATH": "/nonexistent"})
    check(result.returncode == 0 and run([packer, "verify", exe]).returncode == 0,
          "the moved toolkit cannot build: %r" % result.stderr)
    same = os.path.join(fresh_dir("install/same"), "app.exe")
    run([PACKER, "build", app, "--main", "main.dll", "-o", same, "--quiet"])
    check(read(same) == read(exe), "the installed packer's launcher differs from the build tree's")
    os.remove(os.path.join(moved, "share/travek/travek.ico"))
    os.remove(exe)
    result = run([packer, "build", app, "--main", "main.dll", "-o", exe])
    check(result.returncode == 1 and b"travek.ico" in result.stderr and not os.path.exists(exe),
          "a missing toolkit part: %r" % result.stderr)


HEADER_USE = r"""
TRAVEK_EXPORT int run_code(int argc, wchar_t **argv, const wchar_t *main_dll_path) {
  wchar_t folder[TRAVEK_VALUE_MAX_UNITS];
  (void)argc;
  (void)argv;
  (void)main_dll_path;
  return travek_get_variable(TRAVEK_DIRECTORY_VARIABLE, folder, TRAVEK_VALUE_MAX_UNITS) != NULL;
}
"""


def test_header():
    # Rule: the installed header compiles as C and as C++ with mingw-w64 and every warning an error, before or
    # after <windows.h>, and the DLL exports run_code undecorated.
    root = fresh_dir("header")
    prefix = os.path.join(root, "prefix")
    result = run(["cmake", "--install", HOST_BUILD, "--prefix", prefix])
    if not check(result.returncode == 0, "cmake --install: %s" % result.stderr.decode()):
        return
    cases = [  # (language, compiler, the includes in order)
        ("c", MINGW_GCC, ["travek/travek.h"]),
        ("c", MINGW_GCC, ["windows.h", "travek/travek.h"]),
        ("c", MINGW_GCC, ["travek/travek.h", "windows.h"]),
        ("c++", MINGW_GCC.replace("gcc", "g++"), ["travek/travek.h"]),
        ("c++", MINGW_GCC.replace("gcc", "g++"), ["windows.h", "travek/travek.h"]),
        ("c++", MINGW_GCC.replace("gcc", "g++"), ["travek/travek.h", "windows.h"]),
    ]
    for i, (language, compiler, includes) in enumerate(cases):
        source = os.path.join(root, "main%d.%s" % (i, "c" if language == "c" else "cpp"))
        write(source, "".join("#include <%s>\n" % name for name in includes) + HEADER_USE)
        dll = os.path.join(root, "main%d.dll" % i)
        result = run([compiler, "-x", language, "-Wall", "-Wextra", "-Werror", "-pedantic", "-I",
                      os.path.join(prefix, "include"), "-shared", "-o", dll, source])
        if check(result.returncode == 0, "%s %r: %s" % (language, includes, result.stderr.decode())):
            exports = run(["x86_64-w64-mingw32-objdump", "-p", dll]).stdout.decode()
            check(re.search(r"\[\s*0\] run_code\n", exports) is not None, "%s %r: exports %r" % (
                language, includes, exports[exports.find("[Ordinal/Name"):][:200]))


def test_hard_folders():
    # Rule: folders at the edges of what a payload can be give a correct executable or one clear line,
    # never a half-written output.
    root = fresh_dir("hard")

    # An empty folder has no main DLL.
    empty = fresh_dir("hard/empty")
    out = os.path.join(root, "empty.exe")
    result = pack_tool("build", empty, "--main", "main.dll", "-o", out, "--quiet")
    check(result.returncode == 1 and b"main.dll" in result.stderr, "empty folder: %r" % result.stderr)
    check(not os.path.exists(out), "empty folder: left an output")

    # Ten thousand empty files, and a name of exactly 1023 UTF-16 units (levels of at most 255 bytes).
    many = fresh_dir("hard/many")
    make_app(many, {"main.dll": None})
    for index in range(10000):
        write(os.path.join(many, "files", "f%05d" % index), b"")
    long_name = "/".join(["d" * 200] * 5)
    long_name += "/" + "n" * (1023 - len(long_name) - 1)
    write(os.path.join(many, long_name), b"at the limit")
    out = os.path.join(root, "many.exe")
    result = pack_tool("build", many, "--main", "main.dll", "-o", out, "--quiet", "--level", "3")
    check(result.returncode == 0, "10,000 files: %r" % result.stderr)
    listing = pack_tool("list", out)
    check(listing.returncode == 0 and b"10002 files" in listing.stdout, "10,000 files: %r" % listing.stdout[-200:])
    check(pack_tool("verify", out).returncode == 0, "10,000 files: verify failed")

    # A 2 GiB file (sparse: zeros cost no disk) packs and verifies.
    big = fresh_dir("hard/big")
    make_app(big, {"main.dll": None})
    with open(os.path.join(big, "two_gib.bin"), "wb") as f:
        f.truncate(2 << 30)
    data = os.path.join(root, "big.attached")
    result = pack_tool("pack", big, "--main", "main.dll", "-o", data, "--quiet", "--level", "1")
    check(result.returncode == 0, "2 GiB file: %r" % result.stderr)
    verify = pack_tool("verify", data)
    check(verify.returncode == 0 and b"2 entries" in verify.stdout, "2 GiB file: %r" % verify.stderr)

    # An output path that is a folder: refused, the folder untouched.
    folder = fresh_dir("hard/output_folder")
    write(os.path.join(folder, "keep.txt"), b"keep")
    result = pack_tool("build", many, "--main", "main.dll", "-o", folder, "--quiet", "--level", "1")
    check(result.returncode == 1 and folder.encode() in result.stderr, "output folder: %r" % result.stderr)
    check(os.listdir(folder) == ["keep.txt"], "output folder: touched")

    # A full output disk: a 1 MiB tmpfs (when this user may mount one).
    mount_point = fresh_dir("hard/small_disk")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                      capture_output=True).returncode == 0:
        try:
            noisy = fresh_dir("hard/noisy")
            make_app(noisy, {"main.dll": None, "noise.bin": os.urandom(3 << 20)})
            out = os.path.join(mount_point, "noisy.exe")
            result = pack_tool("build", noisy, "--main", "main.dll", "-o", out, "--quiet", "--level", "1")
            check(result.returncode == 1 and b"noisy.exe" in result.stderr, "full disk: %r" % result.stderr)
            check(os.listdir(mount_point) == [], "full disk: left %r" % os.listdir(mount_point))
        finally:
            subprocess.run(["umount", mount_point], check=False)
    else:
        print("full disk: skipped (cannot mount a tmpfs here)")


def test_interruption():
    # Rule: Ctrl+C in a long build ends it with one line, and neither an output nor a scratch folder is left.
    root = fresh_dir("interruption")
    state, words = 99, [("w%d" % i).encode() for i in range(5000)]
    chunks = []
    for _ in range(4000000):  # about 26 MB of text: seconds of work at level 19
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        chunks.append(words[state % len(words)])
    app = make_app(root + "/app", {"main.dll": None, "text.txt": b" ".join(chunks)})
    out_dir, scratch = fresh_dir("interruption/out"), fresh_dir("interruption/tmp")
    packer = subprocess.Popen([PACKER, "build", app, "--main", "main.dll", "-o", os.path.join(out_dir, "app.exe"),
                               "--level", "19", "--quiet"], stderr=subprocess.PIPE,
                              env={**os.environ, "TMPDIR": scratch})
    # Once the temporary output exists, the compression runs.
    while not os.listdir(out_dir) and packer.poll() is None:
        time.sleep(0.05)
    time.sleep(0.5)
    packer.send_signal(signal.SIGINT)
    _, stderr = packer.communicate()
    check(packer.returncode == 1 and stderr.decode().splitlines() == ["travek-pack: interrupted; nothing was written"],
          "interrupted build: rc %d, %r" % (packer.returncode, stderr))
    check(os.listdir(out_dir) == [] and os.listdir(scratch) == [],
          "interrupted build left %r and %r" % (os.listdir(out_dir), os.listdir(scratch)))


def test_plain_answers():
    # Rule: each command line a new user gets wrong has one plain line with its exit code, and leaves nothing.
    root = fresh_dir("plain_answers")
    app = make_app(root + "/app", {"bin/main.dll": None, "a.txt": b"a"})
    data = os.path.join(root, "app.kay")
    exe = os.path.join(root, "app.exe")
    check(pack_tool("pack", app, "--main", "bin/main.dll", "-o", data, "--quiet").returncode == 0, "pack")
    check(pack_tool("build", "--attached-data", data, "-o", exe, "--quiet", "--name", "A").returncode == 0, "build")
    icon = os.path.join(root, "app.ico")
    write(icon, small_ico())
    image_bytes = read(exe)
    pe = image(exe, fast=True)
    # Cut inside the relocations, behind the attached data, and inside the attached data.
    cut_late, cut_early = os.path.join(root, "cut_late.exe"), os.path.join(root, "cut_early.exe")
    write(cut_late, image_bytes[:pe.sections[-1].PointerToRawData + 16])
    write(cut_early, image_bytes[:len(image_bytes) // 2])
    foreign_exe, text = os.path.join(root, "other.exe"), os.path.join(root, "notes.txt")
    write(foreign_exe, tiny_pe("exe"))
    write(text, "just text\n")
    usage = "(travek-pack %s --help shows the usage)"
    # (case, arguments ({out} is a path in an empty folder), exit code, the one line on standard error)
    cases = [
        ("--cache with --target-dir", ["build", app, "--main", "bin/main.dll", "-o", "{out}", "--target-dir",
                                       "{TEMP}\\a", "--cache"], 2,
         "travek-pack: --cache and --target-dir are mutually exclusive " + usage % "build"),
        ("--target-dir given twice", ["build", app, "--main", "bin/main.dll", "-o", "{out}", "--target-dir",
                                      "{TEMP}\\a", "--target-dir", "{TEMP}\\b"], 2,
         "travek-pack: --target-dir is given more than once " + usage % "build"),
        ("--exclude that matches nothing", ["pack", app, "--main", "bin/main.dll", "-o", "{out}", "--quiet",
                                            "--exclude", "*.pdb"], 0,
         'travek-pack: warning: %s: --exclude "*.pdb" matched nothing in the application folder' % app),
        ("--main as an absolute path inside APPDIR", ["pack", app, "--main", app + "/bin/main.dll", "-o", "{out}",
                                                      "--quiet"], 0, None),
        ("--main as an absolute path outside APPDIR", ["pack", app, "--main", root + "/main.dll", "-o", "{out}"], 1,
         'travek-pack: %s: --main "%s/main.dll": the main DLL must be a file below the application folder (a path '
         'relative to it, or an absolute path inside it)' % (app, root)),
        ("a relative --target-dir", ["build", app, "--main", "bin/main.dll", "-o", "{out}", "--target-dir",
                                     "foo\\bar"], 2,
         'travek-pack: --target-dir "foo\\bar" is relative: it must start with a token such as {TEMP}, a drive '
         '(C:\\) or a UNC name (\\\\server\\share) ' + usage % "build"),
        ("build --attached-data of an icon", ["build", "--attached-data", icon, "-o", "{out}"], 1,
         'travek-pack: %s: is not attached data made by travek-pack pack (the attached data header is not "KAY"); '
         '--unchecked takes it as it is' % icon),
        ("build --attached-data of a launcher", ["build", "--attached-data", exe, "-o", "{out}"], 1,
         "travek-pack: %s: is a launcher, not attached data (travek-pack pack makes attached data)" % exe),
        ("list of a launcher cut behind its attached data", ["list", cut_late], 1,
         "travek-pack: %s: the packed application is damaged (travek-pack verify %s says what is wrong)"
         % (cut_late, cut_late)),
        ("list of a launcher cut inside its attached data", ["list", cut_early], 1,
         "travek-pack: %s: the packed application is damaged (travek-pack verify %s says what is wrong)"
         % (cut_early, cut_early)),
        ("verify of a program travek-pack did not build", ["verify", foreign_exe], 1,
         "travek-pack: %s: not a launcher that travek-pack built, nor a file made by travek-pack pack (no attached "
         "data found in the executable)" % foreign_exe),
        ("verify of a text file", ["verify", text], 1,
         'travek-pack: %s: not a launcher that travek-pack built, nor a file made by travek-pack pack (the attached '
         'data header is not "KAY")' % text),
        ("list --imports --verbose", ["list", "--imports", "--verbose", exe], 2,
         "travek-pack: list takes --imports or --verbose, not both: --verbose adds the format's figures to the "
         "files " + usage % "list"),
        ("an option the command does not take", ["list", "--level", "3", exe], 2,
         "travek-pack: --level does not apply to list " + usage % "list"),
        ("--workers without compression", ["build", "--attached-data", data, "-o", "{out}", "--workers", "2"], 2,
         "travek-pack: --workers does not apply to build --attached-data " + usage % "build"),
        ("--unchecked when a folder is packed", ["build", app, "--main", "bin/main.dll", "-o", "{out}",
                                                 "--unchecked"], 2,
         "travek-pack: --unchecked applies only to build --attached-data " + usage % "build"),
    ]
    for i, (what, arguments, code, line) in enumerate(cases):
        out_dir = fresh_dir("plain_answers/out%d" % i)
        out = os.path.join(out_dir, "out.exe")
        result = pack_tool(*[argument.replace("{out}", out) for argument in arguments])
        lines = result.stderr.decode().splitlines()
        check(result.returncode == code and lines == ([line] if line else []),
              "%s: rc %d, %r" % (what, result.returncode, lines))
        left = os.listdir(out_dir)
        check(left == (["out.exe"] if code == 0 and "-o" in arguments else []), "%s: left %r" % (what, left))
    # Rule: a command word alone shows that command's usage, as --help does.
    for command in ("build", "pack", "list", "verify"):
        alone, asked = pack_tool(command), pack_tool(command, "--help")
        check(alone.returncode == 0 and alone.stdout == asked.stdout and alone.stderr == b"",
              "%s alone: rc %d, %r" % (command, alone.returncode, alone.stdout[:80]))
    # The absolute --main reaches the entry stream as the path below APPDIR.
    out = os.path.join(root, "absolute.kay")
    pack_tool("pack", app, "--main", app + "/bin/main.dll", "-o", out, "--quiet")
    check(read(out) == read(data), "--main as an absolute path packs something else")


def test_looking_inside():
    root = fresh_dir("looking_inside")
    files = {"bin/core.dll": None, "Zoë/文字/😀.dat": bytes(range(256)) * 9, "empty": b"",
             "deep/" + "/".join("level%d" % i for i in range(20)) + "/leaf.txt": b"deep down",
             "data/big.bin": os.urandom(300000), "data/also empty.txt": b""}
    app = make_app(root + "/app", files)
    data, exe = os.path.join(root, "app.kay"), os.path.join(root, "app.exe")
    check(pack_tool("pack", app, "--main", "bin/core.dll", "-o", data, "--quiet", "--level", "3").returncode == 0,
          "pack")
    check(pack_tool("build", app, "--main", "bin/core.dll", "-o", exe, "--quiet", "--level", "3").returncode == 0,
          "build")

    # Rule: extract gives back exactly the folder's files, from a launcher and from attached data alone.
    for source in (exe, data):
        out = os.path.join(fresh_dir("looking_inside/x"), "unpacked")
        result = pack_tool("extract", source, out)
        check(result.returncode == 0 and result.stderr == b"" and
              re.fullmatch(r"travek-pack: extracted 6 files \(\d+\.\d kB\) into %s\n" % re.escape(out),
                           result.stdout.decode()),
              "extract %s: rc %d, %r %r" % (source, result.returncode, result.stdout, result.stderr))
        check(folder_contents(out) == folder_contents(app), "extract %s: the files differ" % source)

    # Rule: extract makes a new folder or nothing: each refusal is one line, exit 1, and leaves the disk as it was.
    stream = parse_entry_stream(decode_frame(split_attached_data(read(data))))
    def attached(entries):
        raw = b"".join(name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(body)) + body
                       for name, body in entries) + b"\0\0"
        frame = run(["zstd", "-c", "-q"], input=raw).stdout
        return b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame))
    climbing = os.path.join(root, "climbs.kay")
    write(climbing, attached(stream + [("..\\escaped.txt", b"x")]))
    cut = os.path.join(root, "cut.kay")
    write(cut, read(data)[:-20])
    file_and_folder = os.path.join(root, "file_and_folder.kay")
    write(file_and_folder, attached(stream + [("empty\\inside.txt", b"x")]))
    existing = fresh_dir("looking_inside/existing")
    write(existing + "/keep.txt", b"keep")
    base = fresh_dir("looking_inside/refusals")
    new = os.path.join(base, "new")
    # (case, FILE, DIR, the one line on standard error)
    refusals = [
        ("DIR exists", exe, existing, "travek-pack: %s: already exists (extract makes a new folder)" % existing),
        ("FILE missing", root + "/none.exe", new, "travek-pack: %s/none.exe: cannot open: No such file or directory"
         % root),
        ("FILE not packed", os.path.join(root, "app/Zoë/文字/😀.dat"), new,
         "travek-pack: %s: the attached data header is not \"KAY\"" % os.path.join(root, "app/Zoë/文字/😀.dat")),
        ("a name the launcher refuses", climbing, new,
         "travek-pack: %s: entry 7 \"..\\escaped.txt\" has a name the launcher refuses to unpack: a name ending in "
         "a dot or a blank" % climbing),
        ("a cut frame", cut, new, None),
        ("a file where a folder must be", file_and_folder, new, None),
        ("DIR below a missing folder", exe, base + "/no/such", "travek-pack: %s/no/such: cannot make the folder: No "
         "such file or directory" % base),
    ]
    for what, source, target, line in refusals:
        result = pack_tool("extract", source, target)
        lines = result.stderr.decode().splitlines()
        check(result.returncode == 1 and len(lines) == 1 and (line is None or lines == [line]) and
              result.stdout == b"", "extract, %s: rc %d, %r" % (what, result.returncode, lines))
        check(os.listdir(base) == [] and folder_contents(existing) == {"keep.txt": b"keep"},
              "extract, %s: left %r" % (what, os.listdir(base)))
    result = pack_tool("extract", exe)
    check(result.returncode == 2 and b"extract takes a FILE and a new DIR" in result.stderr, "extract without DIR")

    # Rule: Ctrl+C in an extract ends it with one line and leaves no folder.
    zeros = fresh_dir("looking_inside/zeros")
    make_app(zeros + "/app", {"main.dll": None})
    with open(zeros + "/app/zeros.bin", "wb") as f:
        f.truncate(768 << 20)
    big = os.path.join(zeros, "zeros.kay")
    check(pack_tool("pack", zeros + "/app", "--main", "main.dll", "-o", big, "--quiet", "--level", "1").returncode == 0,
          "pack of zeros")
    target = os.path.join(zeros, "out")
    extracting = subprocess.Popen([PACKER, "extract", big, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not os.path.exists(target + "/zeros.bin") and extracting.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    extracting.send_signal(signal.SIGINT)
    try:
        _, stderr = extracting.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        extracting.kill()
        _, stderr = extracting.communicate()
    check(extracting.returncode == 1 and stderr.decode().splitlines() == [
        "travek-pack: interrupted; nothing was written"], "interrupted extract: rc %d, %r" % (extracting.returncode,
                                                                                            stderr))
    check(not os.path.lexists(target), "interrupted extract left %s" % target)
    os.remove(zeros + "/app/zeros.bin")
    os.remove(big)

    # Rule: list names the build's settings after the files, in plain words; --json holds the same, and verify
    # --json its verdict, each as one JSON document.
    digest = hashlib.sha256(read(data)).hexdigest()
    # (options of build, settings as list --json gives them; None: attached data alone)
    rows = [
        (["--level", "3"],
         {"name": "Travek", "company": "Travek", "file_version": PRODUCT_VERSION, "product_version": PRODUCT_VERSION,
          "subsystem": "gui", "target_directory": "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}",
          "target_directory_kept": False, "compression_level": 3, "sha256": digest},
         ["settings: a GUI program; name \"Travek\", company \"Travek\", file version %s, product version %s"
          % (PRODUCT_VERSION, PRODUCT_VERSION),
          "target directory: {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM} (fresh for each run)",
          "compression: level 3; SHA-256 " + digest]),
        (["--level", "3", "--name", "Zoë Q", "--company", "ACME", "--file-version", "1.2.3.4",
          "--product-version", "5.6.7.8", "--console", "--cache"],
         {"name": "Zoë Q", "company": "ACME", "file_version": "1.2.3.4", "product_version": "5.6.7.8",
          "subsystem": "console", "target_directory": "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}",
          "target_directory_kept": True, "compression_level": 3, "sha256": digest},
         ["settings: a console program; name \"Zoë Q\", company \"ACME\", file version 1.2.3.4, product "
          "version 5.6.7.8",
          "target directory: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION} (kept: unpacked once and reused)",
          "compression: level 3; SHA-256 " + digest]),
        (["--attached-data", data, "--target-dir", "{HOME}\\kept {product}", "--name", "K"],
         {"name": "K", "company": "K", "file_version": PRODUCT_VERSION, "product_version": PRODUCT_VERSION,
          "subsystem": "gui", "target_directory": "{HOME}\\kept {product}", "target_directory_kept": True,
          "compression_level": None, "sha256": digest},
         ["settings: a GUI program; name \"K\", company \"K\", file version %s, product version %s"
          % (PRODUCT_VERSION, PRODUCT_VERSION),
          "target directory: {HOME}\\kept {product} (kept: unpacked once and reused)",
          "compression: level not recorded (built around ready-made attached data); SHA-256 " + digest]),
        (None, None,
         ["settings: none, attached data alone (build --attached-data makes a launcher of it)",
          "compression: level not recorded; SHA-256 " + digest]),
    ]
    import json
    names = [name for name, _ in stream]
    for i, (options, settings, lines) in enumerate(rows):
        target = data
        if options is not None:
            target = os.path.join(root, "settings%d.exe" % i)
            arguments = options if "--attached-data" in options else [app, "--main", "bin/core.dll", *options]
            result = pack_tool("build", *arguments, "-o", target, "--quiet")
            if not check(result.returncode == 0, "build %r: %r" % (options, result.stderr)):
                continue
        listed = pack_tool("list", target)
        check(listed.returncode == 0 and listed.stdout.decode().splitlines()[-len(lines):] == lines,
              "list %r: %r" % (options, listed.stdout.decode().splitlines()[-4:]))
        document = pack_tool("list", "--json", target)
        try:
            parsed = json.loads(document.stdout)
        except ValueError:
            check(False, "list --json %r: not JSON: %r" % (options, document.stdout[:200]))
            continue
        check(document.returncode == 0 and parsed["settings"] == settings and parsed["file"] == target and
              parsed["kind"] == ("attached data" if options is None else "launcher"),
              "list --json %r: %r" % (options, parsed.get("settings")))
        check([entry["name"] for entry in parsed["entries"]] == names and
              [entry["size"] for entry in parsed["entries"]] == [len(body) for _, body in stream] and
              parsed["files"] == len(names) and parsed["data_bytes"] == sum(len(body) for _, body in stream),
              "list --json %r: entries %r" % (options, parsed["entries"][:2]))
        check(parsed["attached_data"]["bytes"] == len(read(data)) and parsed["attached_data"]["sha256"] == digest,
              "list --json %r: attached data %r" % (options, parsed["attached_data"]))
        verdict = pack_tool("verify", "--json", target)
        parsed = json.loads(verdict.stdout)
        check(verdict.returncode == 0 and parsed["sound"] is True and parsed["problem"] is None and
              parsed["files"] == len(names) and parsed["attached_data"]["sha256"] == digest,
              "verify --json %r: %r" % (options, parsed))
    verdict = pack_tool("verify", "--json", cut)
    parsed = json.loads(verdict.stdout)
    check(verdict.returncode == 1 and verdict.stderr == b"" and parsed["sound"] is False and
          parsed["problem"].startswith(cut + ": ") and parsed["file"] == cut, "verify --json of a cut file: %r" %
          parsed)


GROUPS = {"round_trip": test_round_trip, "determinism": test_determinism, "inspection": test_inspection,
          "bad_input": test_bad_input, "checks": test_checks, "help": test_help, "image": test_image,
          "install": test_install, "header": test_header, "hard_folders": test_hard_folders,
          "import_checks": test_import_checks, "search_dir": test_search_dir,
          "interruption": test_interruption, "plain_answers": test_plain_answers,
          "looking_inside": test_looking_inside}


def main():
    global PACKER, HOST_BUILD, WORK, PRODUCT_VERSION, PACKER_VERSION
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--packer", required=True)
    parser.add_argument("--host-build", required=True)
    parser.add_argument("--work", required=True)
    # The build's version, which the packer writes when no option names one.
    parser.add_argument("--product-version", required=True)
    # The project's version, which travek-pack --version names.
    parser.add_argument("--packer-version", required=True)
    options = parser.parse_args()
    PACKER, HOST_BUILD, WORK = options.packer, options.host_build, options.work
    PRODUCT_VERSION, PACKER_VERSION = options.product_version, options.packer_version
    global LAYOUT
    LAYOUT = constants_layout()
    os.makedirs(WORK, exist_ok=True)
    GROUPS[options.group]()
    if failures:
        print("%d checks failed in %s" % (len(failures), options.group))
        sys.exit(1)
    print("%s: all checks passed" % options.group)


if __name__ == "__main__":
    main()
