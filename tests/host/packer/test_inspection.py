"""list and verify read a built executable or attached data; verify refuses damage, list names it plainly."""
import os
import stat
import struct

import pytest

from packer_support import attached_data, entry_stream, patched, read, run, section_table, write


@pytest.fixture(scope="module")
def built(tmp_path_factory, make_app, pack_tool):
    """{app, exe, result (of the build), data (attached data of the same folder), blob (its bytes)}."""
    root = str(tmp_path_factory.mktemp("inspection"))
    app = make_app(root + "/app", {"main.dll": None, "lib/x.txt": b"x" * 5000, "lib/y.txt": b""})
    exe = os.path.join(root, "app.exe")
    result = pack_tool("build", app, "--main", "main.dll", "-o", exe, "--quiet")
    data = os.path.join(root, "app.kay")
    pack_tool("pack", app, "--main", "main.dll", "-o", data, "--quiet")
    return {"app": app, "exe": exe, "result": result, "data": data, "blob": read(data)}


# Rule: list and verify read a built executable.
def test_list_and_verify_of_an_executable(built, dlls, pack_tool):
    exe = built["exe"]
    assert built["result"].returncode == 0, "build: %s" % built["result"].stderr.decode()
    assert os.stat(exe).st_mode & stat.S_IXUSR, "the executable is not marked executable"
    listing = pack_tool("list", exe)
    lines = listing.stdout.decode().splitlines()
    # (the build's settings follow the files and their summary: three lines, checked in test_looking_inside)
    assert listing.returncode == 0 and len(lines) == 7, "list output: %r" % lines
    assert lines[0].split() == [str(len(dlls.tiny("dll"))), "main.dll"], "first list line: %r" % lines[:1]
    assert lines[1].split() == ["5000", "lib\\x.txt"] and lines[2].split() == ["0", "lib\\y.txt"], \
        "entry lines: %r" % lines[1:3]
    assert lines[3].startswith("3 files, ") and "entr" not in lines[3] and "window" not in lines[3], \
        "summary in plain words: %r" % lines[3:]
    verbose = pack_tool("list", "--verbose", exe).stdout.decode().splitlines()
    assert verbose[:3] == lines[:3] and verbose[3].startswith(
        "3 entries, %d bytes" % (len(dlls.tiny("dll")) + 5000)) and "window" in verbose[3], \
        "list --verbose: %r" % verbose[3:]
    verify = pack_tool("verify", exe)
    assert verify.returncode == 0 and b"sound" in verify.stdout, "verify of a good exe: %r" % verify.stderr


def test_verify_of_attached_data(built, pack_tool):
    assert pack_tool("verify", built["data"]).returncode == 0, "verify of a good attached-data file"
    assert read(built["exe"]).find(built["blob"]) > 0, "the attached data is not in the executable byte for byte"


def flipped(buffer, offset):
    changed = bytearray(buffer)
    changed[offset] ^= 0xFF
    return bytes(changed)


def frame_end(blob):
    return len(blob) - 9


# What list says of damage to the data: the data is damaged, or it is no data at all.
DAMAGED = "the packed application is damaged (travek-pack verify {path} says what is wrong)"
NOT_PACKED = "holds no application packed by travek-pack"

# Rule: verify refuses damaged attached data with one line naming the file and the damage; list says the same
# in plain words and leaves the details to verify (it reads only the data, so damage to the image is not its).
# (what, the damaged bytes of (the executable, its attached data), a fragment of verify's error, list's line)
DAMAGE = [
    ("a section past the end of the file",
     lambda exe, blob: patched(exe, lambda d: section_table(d) + 16, 0x7FFFF000, 4), b"past the end of the file", None),
    ("sections out of order", lambda exe, blob: patched(exe, lambda d: section_table(d) + 40 + 12, 0x1000, 4),
     b"right behind the one before it", None),
    # The launcher's own code must be the toolkit's prebuilt image.
    ("a flipped byte in the launcher's code section",
     lambda exe, blob: flipped(exe, struct.unpack_from("<I", exe, section_table(exe) + 20)[0] + 100),
     b"section .text differs", None),
    ("a flipped byte in the exe's frame", lambda exe, blob: flipped(exe, exe.find(blob) + len(blob) // 2),
     b"cannot decode", DAMAGED),
    ("a flipped checksum byte", lambda exe, blob: flipped(blob, frame_end(blob) - 1), b"cannot decode", DAMAGED),
    ("a wrong pad byte", lambda exe, blob: flipped(blob, frame_end(blob)), b"pad byte", DAMAGED),
    ("a wrong trailer", lambda exe, blob: flipped(blob, len(blob) - 8), b"trailer", DAMAGED),
    ("bytes after the trailer", lambda exe, blob: blob + b"\0", b"follow the trailer", DAMAGED),
    ("a cut frame", lambda exe, blob: blob[:len(blob) // 2], b"frame", DAMAGED),
    ("a lower-case header", lambda exe, blob: b"kay" + blob[3:], b"KAY", NOT_PACKED),
]


@pytest.mark.parametrize("what, damage, fragment, plain", DAMAGE, ids=[row[0] for row in DAMAGE])
def test_damage(what, damage, fragment, plain, built, scratch, pack_tool):
    path = os.path.join(scratch, "damaged.bin")
    write(path, damage(read(built["exe"]), built["blob"]))
    result = pack_tool("verify", path)
    lines = result.stderr.splitlines()
    assert result.returncode != 0 and len(lines) == 1 and fragment in lines[0] and path.encode() in lines[0], \
        "verify with %s: rc %d, %r" % (what, result.returncode, result.stderr)
    if plain is not None:
        listed = pack_tool("list", path).stderr.decode().splitlines()
        assert listed == ["travek-pack: %s: %s" % (path, plain.replace("{path}", path))], \
            "list with %s: %r" % (what, listed)


# Rule: list --imports shows each DLL's imports and where each is found, as the pack-time check does.
def test_list_imports(scratch, make_app, dlls, pack_tool):
    imports_app = make_app(scratch + "/imports", {"main.dll": dlls.probe("needs_helper"),
                                                  "plugins/p.dll": dlls.probe("needs_helper"),
                                                  "plugins/helper.dll": dlls.probe("helper")})
    imports_data = os.path.join(scratch, "imports.kay")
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
    assert blocks == {"main.dll": {**windows, "helper.dll": "NOT FOUND"}, "plugins\\helper.dll": windows,
                      "plugins\\p.dll": {**windows, "helper.dll": "plugins\\helper.dll"}}, \
        "list --imports: %r" % blocks
    assert listing.stdout.decode().splitlines()[-1] == "3 DLLs with 8 imports; 1 not found", \
        "list --imports summary: %r" % listing.stdout[-80:]


# Rule: verify also wants the main DLL first (list does not).
def test_verify_wants_the_main_dll_first(scratch, pack_tool):
    path = os.path.join(scratch, "textfirst.kay")
    write(path, attached_data(entry_stream([("a.txt", b"text")])))
    assert pack_tool("list", path).returncode == 0, "list of a text-first stream"
    result = pack_tool("verify", path)
    assert result.returncode != 0 and b"not a PE DLL" in result.stderr, \
        "verify of a text-first stream: %r" % result.stderr


# Rule: verify refuses a name the launcher would refuse to unpack.
def test_verify_refuses_a_name_that_climbs_out(built, scratch, pack_tool):
    stream = run(["zstd", "-d", "-c", "-q"], input=built["blob"][3:-9]).stdout[:-2]
    stream += entry_stream([("..\\escaped.txt", b"x")])
    path = os.path.join(scratch, "climbs.kay")
    write(path, attached_data(stream))
    result = pack_tool("verify", path)
    assert result.returncode != 0 and b"refuses to unpack: a name ending in a dot" in result.stderr, \
        "verify of a name that climbs out: %r" % result.stderr
