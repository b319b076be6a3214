"""Folders, command lines and settings the packer cannot use are refused with one line and nothing written;
no other program takes part in a build."""
import os

import pytest

from packer_support import filled, ico_file, patched, pe_offset, read, small_ico, tiny, write

# A console program turned into one of the native subsystem (1): a program, but none the launcher starts.
def native_program(dlls):
    return patched(dlls.tiny("exe"), lambda data: pe_offset(data) + 24 + 68, 1, 2)


LONG_DIRS = "/".join(["d" * 200] * 5) + "/" + "f" * 30  # 1035 units with the separators

# Rule: a folder that cannot become a payload is refused with one line naming the file and the
# rule, a non-zero exit and nothing left in the output's directory.
# (case, files {path: bytes | None for a DLL}, --main, extra setup, expected fragment)
FOLDER_CASES = [
    ("main missing", {"x.dll": None}, "main.dll", None, "does not exist"),
    ("main outside", {"main.dll": None}, "../main.dll", None, "below the application folder"),
    ("main absolute", {"main.dll": None}, "/etc/passwd", None, "below the application folder"),
    ("main a directory", {"sub/x.dll": None}, "sub", None, "a directory"),
    ("main not PE", {"main.dll": b"MZ but not much more"}, "main.dll", None, "not a Windows DLL"),
    ("main a program of another subsystem", {"main.dll": native_program}, "main.dll", None,
     "not a Windows GUI or console program"),
    ("name too long", {"main.dll": None, LONG_DIRS: b"x"}, "main.dll", None, "more than 1023"),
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
] + [("character " + char, {"main.dll": None, "a%sb" % char: b"x"}, "main.dll", None, "character '%s'" % char)
     for char in '<>:"\\|?*']
FOLDER_PARAMS = [pytest.param(*row, id=row[0]) for row in FOLDER_CASES] + [
    pytest.param("unreadable file", {"main.dll": None, "secret": b"x"}, "main.dll",
                 lambda app: os.chmod(app + "/secret", 0), "cannot open", id="unreadable file",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")),
]


@pytest.mark.parametrize("command", ["pack", "build"])
@pytest.mark.parametrize("what, files, main, setup, fragment", FOLDER_PARAMS)
def test_folder_refused(what, files, main, setup, fragment, command, scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", files)
    if setup:
        setup(app)
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    result = pack_tool(command, app, "--main", main, "-o", os.path.join(out_dir, "out.bin"))
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and len(lines) == 1 and fragment.encode() in lines[0], \
        "%s (%s): rc %d, %r" % (what, command, result.returncode, result.stderr)
    assert app.encode() in (lines or [b""])[0], "%s (%s): the line names no file" % (what, command)
    assert os.listdir(out_dir) == [], "%s (%s): left %r" % (what, command, os.listdir(out_dir))


# Rule: a kept build carries no file at the top named like the kept folder's marker, in any letter
# case; a fresh build, and the same name one level down, may.
def test_marker_name_in_a_kept_build(scratch, make_app, pack_tool):
    marker_app = make_app(scratch + "/app", {"main.dll": None, ".Travek-IDENTITY": b"x",
                                             "sub/.travek-identity": b"y"})
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    out = os.path.join(out_dir, "out.exe")
    result = pack_tool("build", marker_app, "--main", "main.dll", "-o", out, "--target-dir", "{TEMP}\\kept")
    lines = result.stderr.splitlines()
    assert result.returncode == 1 and len(lines) == 1 and \
        b"the marker file a kept target directory holds" in lines[0] and b".Travek-IDENTITY" in lines[0], \
        "marker entry in a kept build: rc %d, %r" % (result.returncode, result.stderr)
    assert os.listdir(out_dir) == [], "marker entry in a kept build: left %r" % os.listdir(out_dir)
    result = pack_tool("build", marker_app, "--main", "main.dll", "-o", out, "--quiet")
    assert result.returncode == 0, "marker entry in a fresh build: rc %d, %r" % (result.returncode, result.stderr)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, make_app):
    """The paths the option rows name: {"<root>": a folder, "<app>": a good application, the icons, the sparse
    attached data}."""
    root = str(tmp_path_factory.mktemp("bad_input"))
    paths = {"<root>": root, "<app>": make_app(root + "/good", {"main.dll": None})}
    for token, name, data in (("<not icon>", "icon.txt", b"not an icon"),
                              ("<gif icon>", "gif.ico", ico_file([(16, small_ico()[22:]),
                                                                  (16, b"GIF89a" + b"\0" * 64)])),
                              ("<cut icon>", "cut.ico", small_ico()[:-1]),
                              ("<short icon>", "short.ico", small_ico()[:20])):
        paths[token] = os.path.join(root, name)
        write(paths[token], data)
    paths["<sparse>"] = os.path.join(root, "huge.kay")
    with open(paths["<sparse>"], "wb") as f:
        f.truncate((2 << 30) + 4096)
    yield paths
    os.remove(paths["<sparse>"])


BUILD = ["build", "<app>", "--main", "main.dll", "-o", "<out>"]
PACK = ["pack", "<app>", "--main", "main.dll", "-o", "<out>"]
TARGET = BUILD + ["--target-dir"]
# Rule: command lines and settings that cannot be used are refused before anything is written.
# (case, arguments, exit code, expected fragment; <out> is a path in an empty folder)
OPTION_CASES = [
    ("no folder", ["build", "<root>/missing", "--main", "main.dll", "-o", "<out>"], 1, "does not exist"),
    ("no --main", ["build", "<app>", "-o", "<out>"], 2, "--main"),
    ("no -o", ["pack", "<app>", "--main", "main.dll"], 2, "-o"),
    ("short version", BUILD + ["--version", "1.2.3"], 2, "A.B.C.D"),
    ("version part too big", BUILD + ["--version", "1.2.3.65536"], 2, "65535"),
    ("version with a sign", BUILD + ["--version", "1.+2.3.4"], 2, "A.B.C.D"),
    ("level 0", PACK + ["--level", "0"], 2, "--level"),
    ("level 23", PACK + ["--level", "23"], 2, "--level"),
    ("empty name", BUILD + ["--name", ""], 2, "name is empty"),
    ("name with a newline", BUILD + ["--name", "a\nb"], 2, "control character"),
    ("icon not an icon", BUILD + ["--icon", "<not icon>"], 1, "not an .ico"),
    ("icon image neither PNG nor bitmap", BUILD + ["--icon", "<gif icon>"], 1,
     "image 2 of 2 is neither a PNG nor a bitmap"),
    ("icon image beyond the file", BUILD + ["--icon", "<cut icon>"], 1, "beyond the end of the file"),
    ("icon list cut short", BUILD + ["--icon", "<short icon>"], 1, "ends inside its list"),
    ("name too long for the constants", BUILD + ["--name", "n" * 1024], 2, "longer than 1023"),
    ("company too long for the constants", BUILD + ["--company", "c" * 1024], 2,
     "company name is longer than 1023"),
    ("empty company", BUILD + ["--company", ""], 2, "company name is empty"),
    ("copyright with a tab", BUILD + ["--copyright", "a\tb"], 2, "control character"),
    ("short file version", BUILD + ["--file-version", "1.2"], 2, "--file-version needs four numbers"),
    ("product version part too big", BUILD + ["--product-version", "1.2.3.70000"], 2,
     "--product-version needs four numbers"),
    ("console for pack", PACK + ["--console"], 2, "--console belongs"),
    ("no progress window for pack", PACK + ["--no-progress-window"], 2, "--no-progress-window belongs"),
    ("old versions kept for pack", PACK + ["--keep-old-versions"], 2, "--keep-old-versions belongs"),
    ("description too long for a version block", BUILD + ["--description", "d" * 40000], 2, "64 KiB"),
    ("attached data missing", ["build", "--attached-data", "<root>/none.kay", "-o", "<out>"], 1, "does not exist"),
    ("attached data too large", ["build", "--attached-data", "<sparse>", "-o", "<out>"], 1, "too large"),
    ("output directory missing", ["pack", "<app>", "--main", "main.dll", "-o", "<root>/no/such/dir/x"], 1,
     "directory does not exist"),
    ("unknown option", PACK + ["--fast"], 2, "--fast"),
    # Directory specs the launcher could not expand, or that name nothing: one line each.
    ("spec empty", TARGET + [""], 2, "--target-dir is empty"),
    ("spec unknown token", TARGET + ["{TEMP}\\{TMP}"], 2, "unknown token at character 8"),
    ("spec empty token", TARGET + ["{TEMP}\\{}"], 2, "empty token"),
    ("spec unclosed token", TARGET + ["{TEMP}\\{PRODUCT"], 2, "without its \"}\""),
    ("spec token inside a token", TARGET + ["{TE{MP}}"], 2, "without its \"}\""),
    ("spec stray brace", TARGET + ["{TEMP}\\a}"], 2, "without its \"{\""),
    ("spec control character", TARGET + ["{TEMP}\\a\tb"], 2, "control character"),
    ("spec too long", TARGET + ["{TEMP}\\" + "a" * 1020], 2, "longer than 1024"),
    ("spec twice", TARGET + ["{TEMP}\\a", "--cache"], 2, "mutually exclusive"),
    ("spec for pack", PACK + ["--cache"], 2, "belong to build"),
    ("name no folder for --cache", BUILD + ["--cache", "--name", "A/B"], 2, "cannot be a folder name"),
    ("name no folder for {product}", TARGET + ["{TEMP}\\{product}", "--name", "con"], 2,
     "cannot be a folder name"),
    ("company no folder for {company}", TARGET + ["{TEMP}\\{company}", "--name", "A", "--company", "B:C"], 2,
     "the company name \"B:C\" cannot be a folder name"),
]


@pytest.mark.parametrize("what, arguments, code, fragment", OPTION_CASES, ids=[row[0] for row in OPTION_CASES])
def test_options_refused(what, arguments, code, fragment, inputs, scratch, pack_tool):
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    result = pack_tool(*filled(arguments, {**inputs, "<out>": os.path.join(out_dir, "app.exe")}))
    lines = result.stderr.splitlines()
    assert result.returncode == code and len(lines) == 1 and fragment.encode() in lines[0], \
        "%s: rc %d, %r" % (what, result.returncode, result.stderr)
    assert os.listdir(out_dir) == [], "%s: left %r" % (what, os.listdir(out_dir))


@pytest.fixture(scope="module")
def plain_build(inputs, tmp_path_factory, pack_tool):
    """(the result, the path) of a build with nothing unusual around it."""
    plain = os.path.join(str(tmp_path_factory.mktemp("plain")), "app.exe")
    return pack_tool("build", inputs["<app>"], "--main", "main.dll", "-o", plain, "--quiet"), plain


# Rule: no other program takes part: an empty PATH and the old toolchain settings change no byte.
# (case, extra arguments, environment)
TOOLCHAIN_ROWS = [
    ("empty PATH", [], {"PATH": "/nonexistent"}),
    ("old toolchain options", ["--toolchain-prefix", "/nonexistent/x-", "--linker=no-such-linker"], {}),
    ("old toolchain variables", [], {"TRAVEK_TOOLCHAIN_PREFIX": "/nonexistent/x-", "TRAVEK_LINKER": "none"}),
]


@pytest.mark.parametrize("what, extra, environment", TOOLCHAIN_ROWS, ids=[row[0] for row in TOOLCHAIN_ROWS])
def test_no_other_program(what, extra, environment, inputs, plain_build, scratch, pack_tool):
    plain_result, plain = plain_build
    assert plain_result.returncode == 0, "plain build"
    out = os.path.join(scratch, "app.exe")
    result = pack_tool("build", inputs["<app>"], "--main", "main.dll", "-o", out, "--quiet", *extra,
                       env={**os.environ, **environment})
    assert result.returncode == 0 and result.stderr == b"" and read(out) == read(plain), \
        "%s: rc %d, %r" % (what, result.returncode, result.stderr)
