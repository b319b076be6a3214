"""The packer's command line: each command's usage, its version, and one plain line for each command line a
new user gets wrong."""
import os

import pytest

from packer_support import filled, image, probe, read, run, small_ico, write

COMMANDS = ["build", "pack", "list", "verify"]


def ways_to_ask(command):
    return [command, "--help"], ["help", command], [command, "x", "--level", "3", "-h"]


# Rule: each command has its own usage; the overview names them all; --version names libzstd's version.
@pytest.mark.parametrize("command", COMMANDS)
def test_usage_of_a_command(command, pack_tool):
    texts = set()
    for arguments in ways_to_ask(command):
        result = pack_tool(*arguments)
        texts.add(result.stdout)
        assert result.returncode == 0 and b"travek-pack " + command.encode() in result.stdout.split(b"\n\n")[0], \
            "%s: rc %d, %r" % (arguments, result.returncode, result.stdout[:80])
    assert len(texts) == 1, "%s: the three ways to ask differ" % command


def test_usages_differ(pack_tool):
    texts = {pack_tool(*arguments).stdout for command in COMMANDS for arguments in ways_to_ask(command)}
    assert len(texts) == 4, "two commands share one usage"


def test_overview(pack_tool):
    overview = pack_tool("--help").stdout.decode()
    assert all("  %s " % command in overview for command in COMMANDS), "overview: %r" % overview


def test_version(pack_tool, packer_version):
    version = pack_tool("--version")
    zstd_version = run(["zstd", "-V"]).stdout.decode()
    assert version.returncode == 0 and version.stdout.decode().startswith("travek-pack %s " % packer_version) and \
        version.stdout.decode().strip().endswith("(libzstd %s)" % zstd_version.split(" v")[1].split(",")[0]), \
        "--version: %r, zstd %r" % (version.stdout, zstd_version)


# Rule: a usage error points to the command's own usage.
def test_usage_hint(pack_tool):
    result = pack_tool("list", "--strict", "x")
    assert result.returncode == 2 and \
        result.stderr.decode().endswith("(travek-pack list --help shows the usage)\n"), "usage hint: %r" % result.stderr


@pytest.fixture(scope="module")
def inputs(tmp_path_factory, make_app, pack_tool, dlls):
    """The paths the rows name, by their tokens, and the results of the pack and the build that made them."""
    root = str(tmp_path_factory.mktemp("plain_answers"))
    app = make_app(root + "/app", {"bin/main.dll": None, "a.txt": b"a"})
    paths = {"<root>": root, "<app>": app, "<data>": os.path.join(root, "app.kay"),
             "<exe>": os.path.join(root, "app.exe"), "<icon>": os.path.join(root, "app.ico"),
             "<cut late>": os.path.join(root, "cut_late.exe"), "<cut early>": os.path.join(root, "cut_early.exe"),
             "<foreign exe>": os.path.join(root, "other.exe"), "<text>": os.path.join(root, "notes.txt")}
    packed = pack_tool("pack", app, "--main", "bin/main.dll", "-o", paths["<data>"], "--quiet")
    built = pack_tool("build", "--attached-data", paths["<data>"], "-o", paths["<exe>"], "--quiet", "--name", "A")
    write(paths["<icon>"], small_ico())
    image_bytes = read(paths["<exe>"])
    pe = image(paths["<exe>"], fast=True)
    # Cut inside the relocations, behind the attached data, and inside the attached data.
    write(paths["<cut late>"], image_bytes[:pe.sections[-1].PointerToRawData + 16])
    write(paths["<cut early>"], image_bytes[:len(image_bytes) // 2])
    write(paths["<foreign exe>"], dlls.tiny("exe"))
    write(paths["<text>"], "just text\n")
    return {"paths": paths, "packed": packed, "built": built}


def test_inputs(inputs):
    assert inputs["packed"].returncode == 0, "pack"
    assert inputs["built"].returncode == 0, "build"


USAGE = "(travek-pack %s --help shows the usage)"
DAMAGED = "the packed application is damaged (travek-pack verify %s says what is wrong)"
NOT_OURS = "not a launcher that travek-pack built, nor a file made by travek-pack pack"
# Rule: each command line a new user gets wrong has one plain line with its exit code, and leaves nothing.
# (case, arguments (<out> is a path in an empty folder), exit code, the one line on standard error)
CASES = [
    ("--cache with --target-dir", ["build", "<app>", "--main", "bin/main.dll", "-o", "<out>", "--target-dir",
                                   "{TEMP}\\a", "--cache"], 2,
     "travek-pack: --cache and --target-dir are mutually exclusive " + USAGE % "build"),
    ("--target-dir given twice", ["build", "<app>", "--main", "bin/main.dll", "-o", "<out>", "--target-dir",
                                  "{TEMP}\\a", "--target-dir", "{TEMP}\\b"], 2,
     "travek-pack: --target-dir is given more than once " + USAGE % "build"),
    ("--exclude that matches nothing", ["pack", "<app>", "--main", "bin/main.dll", "-o", "<out>", "--quiet",
                                        "--exclude", "*.pdb"], 0,
     'travek-pack: warning: <app>: --exclude "*.pdb" matched nothing in the application folder'),
    ("--main as an absolute path inside APPDIR", ["pack", "<app>", "--main", "<app>/bin/main.dll", "-o", "<out>",
                                                  "--quiet"], 0, None),
    ("--main as an absolute path outside APPDIR", ["pack", "<app>", "--main", "<root>/main.dll", "-o", "<out>"], 1,
     'travek-pack: <app>: --main "<root>/main.dll": the main DLL must be a file below the application folder (a '
     'path relative to it, or an absolute path inside it)'),
    ("a relative --target-dir", ["build", "<app>", "--main", "bin/main.dll", "-o", "<out>", "--target-dir",
                                 "foo\\bar"], 2,
     'travek-pack: --target-dir "foo\\bar" is relative: it must start with a token such as {TEMP}, a drive '
     '(C:\\) or a UNC name (\\\\server\\share) ' + USAGE % "build"),
    ("build --attached-data of an icon", ["build", "--attached-data", "<icon>", "-o", "<out>"], 1,
     'travek-pack: <icon>: is not attached data made by travek-pack pack (the attached data header is not "KAY"); '
     '--unchecked takes it as it is'),
    ("build --attached-data of a launcher", ["build", "--attached-data", "<exe>", "-o", "<out>"], 1,
     "travek-pack: <exe>: is a launcher, not attached data (travek-pack pack makes attached data)"),
    ("list of a launcher cut behind its attached data", ["list", "<cut late>"], 1,
     "travek-pack: <cut late>: " + DAMAGED % "<cut late>"),
    ("list of a launcher cut inside its attached data", ["list", "<cut early>"], 1,
     "travek-pack: <cut early>: " + DAMAGED % "<cut early>"),
    ("verify of a program travek-pack did not build", ["verify", "<foreign exe>"], 1,
     "travek-pack: <foreign exe>: " + NOT_OURS + " (no attached data found in the executable)"),
    ("verify of a text file", ["verify", "<text>"], 1,
     'travek-pack: <text>: ' + NOT_OURS + ' (the attached data header is not "KAY")'),
    ("list --imports --verbose", ["list", "--imports", "--verbose", "<exe>"], 2,
     "travek-pack: list takes --imports or --verbose, not both: --verbose adds the format's figures to the "
     "files " + USAGE % "list"),
    ("an option the command does not take", ["list", "--level", "3", "<exe>"], 2,
     "travek-pack: --level does not apply to list " + USAGE % "list"),
    ("--workers without compression", ["build", "--attached-data", "<data>", "-o", "<out>", "--workers", "2"], 2,
     "travek-pack: --workers does not apply to build --attached-data " + USAGE % "build"),
    ("--unchecked when a folder is packed", ["build", "<app>", "--main", "bin/main.dll", "-o", "<out>",
                                             "--unchecked"], 2,
     "travek-pack: --unchecked applies only to build --attached-data " + USAGE % "build"),
]


@pytest.mark.parametrize("what, arguments, code, line", CASES, ids=[row[0] for row in CASES])
def test_plain_answer(what, arguments, code, line, inputs, scratch, pack_tool):
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    tokens = {**inputs["paths"], "<out>": os.path.join(out_dir, "out.exe")}
    result = pack_tool(*filled(arguments, tokens))
    lines = result.stderr.decode().splitlines()
    assert result.returncode == code and lines == ([filled(line, tokens)] if line else []), \
        "%s: rc %d, %r" % (what, result.returncode, lines)
    left = os.listdir(out_dir)
    assert left == (["out.exe"] if code == 0 and "-o" in arguments else []), "%s: left %r" % (what, left)


# Rule: a command word alone shows that command's usage, as --help does.
@pytest.mark.parametrize("command", COMMANDS)
def test_command_word_alone(command, pack_tool):
    alone, asked = pack_tool(command), pack_tool(command, "--help")
    assert alone.returncode == 0 and alone.stdout == asked.stdout and alone.stderr == b"", \
        "%s alone: rc %d, %r" % (command, alone.returncode, alone.stdout[:80])


# The absolute --main reaches the entry stream as the path below APPDIR.
def test_absolute_main_packs_the_same(inputs, scratch, pack_tool):
    app = inputs["paths"]["<app>"]
    out = os.path.join(scratch, "absolute.kay")
    pack_tool("pack", app, "--main", app + "/bin/main.dll", "-o", out, "--quiet")
    assert read(out) == read(inputs["paths"]["<data>"]), "--main as an absolute path packs something else"


# Rule: run without a command, the packer prints the overview on standard error and exits with 2, as a command
# line without its command is a usage error; --help prints it on standard output with 0.
def test_no_command(pack_tool):
    bare, asked = pack_tool(), pack_tool("--help")
    assert bare.returncode == 2 and bare.stdout == b"" and bare.stderr == asked.stdout and asked.returncode == 0, \
        "bare travek-pack: rc %d, %r" % (bare.returncode, bare.stderr[:80])


# Rule: an unknown option or command names the nearest known one when it is near enough to be a slip, and
# nothing when none is.
@pytest.mark.parametrize("arguments, line", [
    (["build", "--consol"], 'travek-pack: unknown option "--consol" (did you mean --console?) ' + USAGE % "build"),
    (["list", "--import", "x"], 'travek-pack: unknown option "--import" (did you mean --imports?) ' + USAGE % "list"),
    (["pack", "--serach-dir", "x"],
     'travek-pack: unknown option "--serach-dir" (did you mean --search-dir?) ' + USAGE % "pack"),
    (["build", "--frobnicate-everything"], 'travek-pack: unknown option "--frobnicate-everything" ' + USAGE % "build"),
    (["biuld"], 'travek-pack: unknown command "biuld" (did you mean build?) (travek-pack --help shows the usage)'),
    (["zap"], 'travek-pack: unknown command "zap" (travek-pack --help shows the usage)'),
], ids=lambda value: " ".join(value) if isinstance(value, list) else "")
def test_nearest_option(arguments, line, pack_tool):
    result = pack_tool(*arguments)
    assert result.returncode == 2 and result.stderr.decode().splitlines() == [line], \
        "%r: rc %d, %r" % (arguments, result.returncode, result.stderr)


# Rule: a --main that is no main DLL lists the folder's DLLs that export run_code (a mingw-w64 build names its
# DLL libNAME.dll), or says that none does.
@pytest.mark.parametrize("files, main, tail", [
    ({"libmyapp_main.dll": None, "other.dll": probe("helper")}, "myapp_main.dll",
     "the main DLL does not exist; the DLLs in the folder that export run_code: libmyapp_main.dll "
     "(--main libmyapp_main.dll)"),
    ({"a.dll": probe("helper"), "bin/one.dll": None, "bin/two.dll": None}, "a.dll",
     "the main DLL does not export run_code, the function the launcher calls; the DLLs in the folder that export "
     "run_code: bin/one.dll, bin/two.dll (--main bin/one.dll)"),
    ({"a.dll": probe("helper")}, "main.dll", "the main DLL does not exist; no DLL in the folder exports run_code"),
], ids=["libNAME.dll", "a DLL without run_code", "none"])
def test_wrong_main(files, main, tail, scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", files)
    result = pack_tool("pack", app, "--main", main, "-o", scratch + "/out.kay")
    assert result.returncode == 1 and result.stderr.decode().splitlines() == [
        "travek-pack: %s/%s: %s" % (app, main, tail)], "--main %s: %r" % (main, result.stderr)
