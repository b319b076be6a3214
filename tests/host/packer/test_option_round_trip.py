"""Each option that changes a launcher, built and read back through travek-pack list --json and list.

Run by ctest (tests/host/packer/CMakeLists.txt) as every file here; TRAVEK_PACKER names the
packer, and --basetemp puts every test's scratch folder under the build tree.
"""
import json
import os
import struct
import subprocess

import pytest

from packer_support import ico_file, png_image

PACKER = os.environ.get("TRAVEK_PACKER", "travek-pack")


def pack_tool(*args):
    result = subprocess.run([PACKER, *map(str, args)], capture_output=True)
    assert result.returncode == 0, "travek-pack %s: %s" % (" ".join(map(str, args)), result.stderr.decode())
    return result.stdout.decode()


def small_bitmap():
    """A 16x16 32-bit icon image: its BITMAPINFOHEADER (height counting the mask), pixels and mask."""
    pixels, mask = b"\x20\x40\xc0\xff" * 256, b"\0" * 64
    return struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0) + pixels + mask


ICON_IMAGES = [(16, small_bitmap()), (32, png_image(32))]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, dlls):
    """An application folder (a real DLL from mingw-w64 that exports run_code, and a text file), an icon file
    and the folder's attached data made by pack."""
    root = tmp_path_factory.mktemp("inputs")
    app = root / "app"
    app.mkdir()
    (app / "main.dll").write_bytes(dlls.tiny("dll"))
    (app / "readme.txt").write_text("read me\n")
    icon = root / "own.ico"
    icon.write_bytes(ico_file(ICON_IMAGES))
    attached = root / "app.kay"
    pack_tool("pack", app, "--main", "main.dll", "-o", attached, "--quiet", "--level", "3")
    return {"app": app, "icon": icon, "attached": attached}


def readings(inputs, directory, options):
    """(list --json's document, list's lines) of a launcher built with options."""
    out = directory / "app.exe"
    arguments = [a.replace("{icon}", str(inputs["icon"])).replace("{attached}", str(inputs["attached"]))
                 for a in options]
    if "--attached-data" not in options:
        arguments = [inputs["app"], "--main", "main.dll", "--level", "3", *arguments]
    pack_tool("build", *arguments, "-o", out, "--quiet")
    return json.loads(pack_tool("list", "--json", out)), pack_tool("list", out).splitlines()


def listed_settings(lines):
    """list's lines after the files and their summary, by the words before their colon."""
    summary = next(i for i, line in enumerate(lines) if " files, " in line)
    return {line.split(":")[0]: line for line in lines[summary + 1:]}


@pytest.fixture(scope="module")
def baseline(inputs, tmp_path_factory):
    """The readings of a build without options but --level 3, which each row changes."""
    return readings(inputs, tmp_path_factory.mktemp("baseline"), [])


def test_baseline(baseline):
    # Rule: a build without options reads back as the defaults, with no line for what it does not depart from.
    document, lines = baseline
    settings = document["settings"]
    assert (settings["name"], settings["company"], settings["subsystem"]) == ("Travek", "Travek", "gui")
    assert settings["file_version"] == settings["product_version"]
    assert (settings["target_directory"], settings["target_directory_kept"]) == (
        "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", False)
    assert settings["compression_level"] == 3 and settings["sha256"] == document["attached_data"]["sha256"]
    assert document["launcher"]["progress_window"] is True and document["launcher"]["copyright"] is None
    assert document["launcher"]["keep_old_versions"] is False
    assert sorted(listed_settings(lines)) == ["compression", "settings", "target directory"]


OWN_ICON_JSON = [{"width": w, "height": w, "bits": 32, "bytes": len(data)} for w, data in ICON_IMAGES]
OWN_ICON_LINE = "icon: its own, " + ", ".join("%dx%d 32-bit (%d bytes)" % (w, w, len(data)) for w, data in ICON_IMAGES)
SETTINGS = 'settings: a %s program; name "%s", company "%s", file version %s, product version %s'

# (options of build, what list --json reads differently from the baseline as {"settings"|"launcher": {key: value}},
#  the lines of list that differ, by the words before their colon). In those lines {version} and {description}
#  are the defaults, {digest} the attached data's SHA-256; in the options {icon} and {attached} name the inputs.
ROWS = [
    # Rule: each naming option reads back in the constants and the version block; a company defaults to the name.
    (["--name", "Zoë Q"], {"settings": {"name": "Zoë Q", "company": "Zoë Q"}},
     {"settings": SETTINGS % ("GUI", "Zoë Q", "Zoë Q", "{version}", "{version}")}),
    (["--company", "ACME"], {"settings": {"company": "ACME"}},
     {"settings": SETTINGS % ("GUI", "Travek", "ACME", "{version}", "{version}")}),
    (["--copyright", "© 2027 ACME"], {"launcher": {"copyright": "© 2027 ACME"}},
     {"version block": 'version block: description "{description}", copyright "© 2027 ACME"'}),
    (["--description", "A small tool"], {"launcher": {"description": "A small tool"}},
     {"version block": 'version block: description "A small tool", no copyright'}),
    (["--version", "1.2.3.4"], {"settings": {"file_version": "1.2.3.4", "product_version": "1.2.3.4"}},
     {"settings": SETTINGS % ("GUI", "Travek", "Travek", "1.2.3.4", "1.2.3.4")}),
    (["--file-version", "1.2.3.4", "--product-version", "5.6.7.8"],
     {"settings": {"file_version": "1.2.3.4", "product_version": "5.6.7.8"}},
     {"settings": SETTINGS % ("GUI", "Travek", "Travek", "1.2.3.4", "5.6.7.8")}),
    (["--icon", "{icon}"], {"launcher": {"icon": OWN_ICON_JSON}}, {"icon": OWN_ICON_LINE}),
    # Rule: the image's switches read back: the subsystem from the headers, the progress window from the flags.
    (["--console"], {"settings": {"subsystem": "console"}},
     {"settings": SETTINGS % ("console", "Travek", "Travek", "{version}", "{version}")}),
    (["--no-progress-window"], {"launcher": {"progress_window": False}},
     {"progress window": "progress window: left out (built with --no-progress-window)"}),
    (["--keep-old-versions"], {"launcher": {"keep_old_versions": True}},
     {"other versions": "other versions: kept beside the kept folder (built with --keep-old-versions)"}),
    # Rule: the target directory reads back as its spec, kept exactly when no run-identity token is in it.
    (["--target-dir", "{TEMP}\\app_{PID}"], {"settings": {"target_directory": "{TEMP}\\app_{PID}"}},
     {"target directory": "target directory: {TEMP}\\app_{PID} (fresh for each run)"}),
    (["--target-dir", "C:\\Kept\\{PRODUCT}"],
     {"settings": {"target_directory": "C:\\Kept\\{PRODUCT}", "target_directory_kept": True}},
     {"target directory": "target directory: C:\\Kept\\{PRODUCT} (kept: unpacked once and reused)"}),
    (["--cache"],
     {"settings": {"target_directory": "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}", "target_directory_kept": True}},
     {"target directory": "target directory: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION} (kept: unpacked once and "
      "reused)"}),
    # Rule: the level is recorded as given, and not at all around ready-made attached data.
    (["--level", "7"], {"settings": {"compression_level": 7}}, {"compression": "compression: level 7; SHA-256 {digest}"}),
    (["--attached-data", "{attached}"], {"settings": {"compression_level": None}},
     {"compression": "compression: level not recorded (built around ready-made attached data); SHA-256 {digest}"}),
]


@pytest.mark.parametrize("options, json_changes, line_changes", ROWS, ids=[" ".join(row[0]) for row in ROWS])
def test_option_reads_back(inputs, baseline, tmp_path, options, json_changes, line_changes):
    document, lines = readings(inputs, tmp_path, options)
    base_document, base_lines = baseline
    digest = document["attached_data"]["sha256"]
    for key in ("settings", "launcher"):
        expected = dict(base_document[key], **json_changes.get(key, {}))
        if key == "settings":
            expected["sha256"] = digest
        assert document[key] == expected
    defaults = {"{version}": base_document["settings"]["file_version"],
                "{description}": base_document["launcher"]["description"], "{digest}": digest}
    expected_lines = {key: line.replace(base_document["settings"]["sha256"], digest)
                      for key, line in listed_settings(base_lines).items()}
    for key, line in line_changes.items():
        for name, value in defaults.items():
            line = line.replace(name, value)
        expected_lines[key] = line
    assert listed_settings(lines) == expected_lines
