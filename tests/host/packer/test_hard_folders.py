"""Folders at the edges of what a payload can be, and a full disk: a correct executable or one clear line,
never a half-written output."""
import os
import subprocess

import pytest

from packer_support import write


# Rule: folders at the edges of what a payload can be give a correct executable or one clear line,
# never a half-written output.
def test_empty_folder(scratch, pack_tool):
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty)
    out = os.path.join(scratch, "empty.exe")
    result = pack_tool("build", empty, "--main", "main.dll", "-o", out, "--quiet")
    assert result.returncode == 1 and b"main.dll" in result.stderr, "empty folder: %r" % result.stderr
    assert not os.path.exists(out), "empty folder: left an output"


@pytest.fixture(scope="module")
def many(tmp_path_factory, make_app):
    """Ten thousand empty files, and a name of exactly 1023 UTF-16 units (levels of at most 255 bytes)."""
    many = make_app(str(tmp_path_factory.mktemp("many")), {"main.dll": None})
    for index in range(10000):
        write(os.path.join(many, "files", "f%05d" % index), b"")
    long_name = "/".join(["d" * 200] * 5)
    long_name += "/" + "n" * (1023 - len(long_name) - 1)
    write(os.path.join(many, long_name), b"at the limit")
    return many


def test_ten_thousand_files_and_the_longest_name(many, scratch, pack_tool):
    out = os.path.join(scratch, "many.exe")
    result = pack_tool("build", many, "--main", "main.dll", "-o", out, "--quiet", "--level", "3")
    assert result.returncode == 0, "10,000 files: %r" % result.stderr
    listing = pack_tool("list", out)
    assert listing.returncode == 0 and b"10002 files" in listing.stdout, "10,000 files: %r" % listing.stdout[-200:]
    assert pack_tool("verify", out).returncode == 0, "10,000 files: verify failed"


def test_two_gib_file(scratch, make_app, pack_tool):
    # Sparse: zeros cost no disk.
    big = make_app(scratch + "/big", {"main.dll": None})
    with open(os.path.join(big, "two_gib.bin"), "wb") as f:
        f.truncate(2 << 30)
    data = os.path.join(scratch, "big.attached")
    result = pack_tool("pack", big, "--main", "main.dll", "-o", data, "--quiet", "--level", "1")
    assert result.returncode == 0, "2 GiB file: %r" % result.stderr
    verify = pack_tool("verify", data)
    assert verify.returncode == 0 and b"2 entries" in verify.stdout, "2 GiB file: %r" % verify.stderr


def test_output_path_a_folder(many, scratch, pack_tool):
    folder = os.path.join(scratch, "output_folder")
    write(os.path.join(folder, "keep.txt"), b"keep")
    result = pack_tool("build", many, "--main", "main.dll", "-o", folder, "--quiet", "--level", "1")
    assert result.returncode == 1 and folder.encode() in result.stderr, "output folder: %r" % result.stderr
    assert os.listdir(folder) == ["keep.txt"], "output folder: touched"


def test_full_disk(scratch, make_app, pack_tool):
    # A 1 MiB tmpfs, when this user may mount one.
    mount_point = os.path.join(scratch, "small_disk")
    os.makedirs(mount_point)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        noisy = make_app(scratch + "/noisy", {"main.dll": None, "noise.bin": os.urandom(3 << 20)})
        out = os.path.join(mount_point, "noisy.exe")
        result = pack_tool("build", noisy, "--main", "main.dll", "-o", out, "--quiet", "--level", "1")
        assert result.returncode == 1 and b"noisy.exe" in result.stderr, "full disk: %r" % result.stderr
        assert os.listdir(mount_point) == [], "full disk: left %r" % os.listdir(mount_point)
    finally:
        subprocess.run(["umount", mount_point], check=False)
