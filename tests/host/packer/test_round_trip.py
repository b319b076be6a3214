"""What pack writes reads back, with the zstd CLI and a reader of our own, as exactly the folder; and the same
folder always gives the same bytes."""
import os

import pytest

from packer_support import (SMALL_ENTRY_BYTES, decode_frame, entries_of, folder_contents, frame_header,
                            parse_entry_stream, pseudo_text, read, run, split_attached_data)


@pytest.fixture(scope="module")
def packed(tmp_path_factory, make_app, pack_tool):
    """(the application folder, the pack's result, the attached data) of a folder with a bit of everything."""
    root = str(tmp_path_factory.mktemp("round_trip"))
    app = make_app(root + "/app", {
        "bin/core.dll": None,
        "a.txt": b"first\n",
        "empty": b"",
        "Zoë/文字/😀.dat": bytes(range(256)) * 64,
        "data/big.bin": os.urandom(1 << 20) + b"\0" * (3 << 20),
        "data/deeper/x/y/z.txt": b"z" * 1000,
        "aa.txt": b"sorted after a.txt",
    })
    out = os.path.join(root, "app.kay")
    result = pack_tool("pack", app, "--main", "bin/core.dll", "-o", out, "--level", "5")
    return app, result, read(out) if os.path.exists(out) else b""


# Rule: the attached data decodes, with the zstd CLI and our reader, to exactly the folder, main DLL first.
def test_attached_data_is_the_folder(packed):
    app, result, blob = packed
    assert result.returncode == 0, "pack failed: %s" % result.stderr.decode()
    assert b"4 files" not in result.stdout and b"7 files" in result.stdout, "summary line: %r" % result.stdout
    frame = split_attached_data(blob)
    assert run(["zstd", "-t", "-q"], input=frame).returncode == 0, "zstd -t rejects the frame"
    has_checksum, window = frame_header(frame)
    assert has_checksum, "the frame carries no content checksum"
    assert window is None or window <= 1 << 27, "window %s over 2^27" % window
    entries = parse_entry_stream(decode_frame(frame))
    names = [name for name, _ in entries]
    assert names[0] == "bin\\core.dll", "main DLL not first: %r" % names[:2]
    sizes = dict((name, len(data)) for name, data in entries)
    for kind, files in (("small", [n for n in names[1:] if sizes[n] <= SMALL_ENTRY_BYTES]),
                        ("large", [n for n in names[1:] if sizes[n] > SMALL_ENTRY_BYTES])):
        assert files == sorted(files, key=lambda n: n.encode("utf-16-be")), "%s files not sorted: %r" % (kind, names)
    assert dict(entries) == folder_contents(app), "decoded entries differ from the folder"
    assert len(names) == len(set(names)), "an entry appears twice"


# Rule: --main may be spelled with backslashes, the way the entry names read.
def test_main_with_backslashes(packed, scratch, pack_tool):
    app, _, blob = packed
    out = os.path.join(scratch, "app2.kay")
    result = pack_tool("pack", app, "--main", "bin\\core.dll", "-o", out, "--level", "5", "--quiet")
    assert result.returncode == 0 and result.stdout == b"" and read(out) == blob, \
        "--main with backslashes or --quiet: %r" % result.stderr


# Rule: the small files (at most 64 KiB) are spread among the larger ones, evenly by the larger ones' bytes:
# with four large files of one size and eight small ones, one small file comes first, two between each two
# large ones and the last at the end.
def test_small_files_spread_among_large_ones(scratch, make_app, pack_tool):
    spread = {"main.dll": None}
    spread.update(("big%d.bin" % i, os.urandom(SMALL_ENTRY_BYTES + 1)) for i in range(4))
    spread.update(("s/%d.txt" % i, b"small %d" % i) for i in range(8))
    app = make_app(scratch + "/app", spread)
    out = os.path.join(scratch, "spread.kay")
    result = pack_tool("pack", app, "--main", "main.dll", "-o", out, "--level", "1", "--quiet")
    assert result.returncode == 0, "pack of the spread case: %s" % result.stderr.decode()
    names = [name for name, _ in entries_of(read(out))]
    wanted = ["main.dll", "s\\0.txt", "big0.bin", "s\\1.txt", "s\\2.txt", "big1.bin", "s\\3.txt", "s\\4.txt",
              "big2.bin", "s\\5.txt", "s\\6.txt", "big3.bin", "s\\7.txt"]
    assert names == wanted, "spread order %r" % names


# Rule: the same folder gives the same attached data and executable, whatever the worker count.
def test_attached_data_whatever_the_worker_count(scratch, make_app, pack_tool):
    text = pseudo_text(12345, 3000, 1500000)  # about 9 MB of text: several compression jobs at level 1
    app = make_app(scratch + "/app", {"main.dll": None, "t/one.txt": text, "t/two.txt": text[::-1]})
    outputs = {}
    for workers in (1, 4, 13):
        out = os.path.join(scratch, "w%d.kay" % workers)
        result = pack_tool("pack", app, "--main", "main.dll", "-o", out, "--level", "1", "--workers", workers,
                           "--quiet")
        assert result.returncode == 0, "pack with %d workers: %s" % (workers, result.stderr.decode())
        outputs[workers] = read(out)
    assert len(set(outputs.values())) == 1, "attached data differs between worker counts"
    assert entries_of(outputs[1])[1][1] == text, "content lost"


def test_executable_whatever_the_worker_count(scratch, make_app, pack_tool):
    small = make_app(scratch + "/small", {"main.dll": None, "cfg/settings.ini": b"[a]\nb=1\n"})
    exes = []
    for workers in (1, 8):
        # The same file name: the version block names it.
        out = os.path.join(scratch, "w%d" % workers, "app.exe")
        os.makedirs(os.path.dirname(out))
        result = pack_tool("build", small, "--main", "main.dll", "-o", out, "--workers", workers, "--quiet")
        assert result.returncode == 0, "build: %s" % result.stderr.decode()
        exes.append(read(out))
    assert exes[0] == exes[1] and exes[0], "two builds of one folder differ"
