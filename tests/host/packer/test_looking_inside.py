"""Looking inside what the packer made: extract gives the folder back, list and verify name the build's
settings and verdict, in plain words and as JSON."""
import hashlib
import json
import os
import re

import pytest

from packer_support import attached_data, entries_of, entry_stream, filled, folder_contents, read, write

VERSION, DIGEST = "<product version>", "<sha256>"  # known only when the tests run


@pytest.fixture(scope="module")
def folder(tmp_path_factory, make_app, pack_tool):
    """{root, app, data, exe (both made from app), packed, built (their results), cut (data cut short)}."""
    root = str(tmp_path_factory.mktemp("looking_inside"))
    files = {"bin/core.dll": None, "Zoë/文字/😀.dat": bytes(range(256)) * 9, "empty": b"",
             "deep/" + "/".join("level%d" % i for i in range(20)) + "/leaf.txt": b"deep down",
             "data/big.bin": os.urandom(300000), "data/also empty.txt": b""}
    app = make_app(root + "/app", files)
    data, exe = os.path.join(root, "app.kay"), os.path.join(root, "app.exe")
    packed = pack_tool("pack", app, "--main", "bin/core.dll", "-o", data, "--quiet", "--level", "3")
    built = pack_tool("build", app, "--main", "bin/core.dll", "-o", exe, "--quiet", "--level", "3")
    cut = os.path.join(root, "cut.kay")
    write(cut, read(data)[:-20])
    return {"root": root, "app": app, "data": data, "exe": exe, "packed": packed, "built": built, "cut": cut}


def test_made(folder):
    assert folder["packed"].returncode == 0, "pack"
    assert folder["built"].returncode == 0, "build"


# Rule: extract gives back exactly the folder's files, from a launcher and from attached data alone.
@pytest.mark.parametrize("source", ["exe", "data"], ids=["a launcher", "attached data"])
def test_extract(source, folder, scratch, pack_tool):
    source = folder[source]
    out = os.path.join(scratch, "unpacked")
    result = pack_tool("extract", source, out)
    assert result.returncode == 0 and result.stderr == b"" and \
        re.fullmatch(r"travek-pack: extracted 6 files \(\d+\.\d kB\) into %s\n" % re.escape(out),
                     result.stdout.decode()), \
        "extract %s: rc %d, %r %r" % (source, result.returncode, result.stdout, result.stderr)
    assert folder_contents(out) == folder_contents(folder["app"]), "extract %s: the files differ" % source


# Rule: extract makes a new folder or nothing: each refusal is one line, exit 1, and leaves the disk as it was.
# (case, FILE, DIR, the one line on standard error; None: any one line)
REFUSALS = [
    ("DIR exists", "<exe>", "<existing>", "travek-pack: <existing>: already exists (extract makes a new folder)"),
    ("FILE missing", "<root>/none.exe", "<new>",
     "travek-pack: <root>/none.exe: cannot open: No such file or directory"),
    ("FILE not packed", "<root>/app/Zoë/文字/😀.dat", "<new>",
     "travek-pack: <root>/app/Zoë/文字/😀.dat: the attached data header is not \"KAY\""),
    ("a name the launcher refuses", "<climbing>", "<new>",
     "travek-pack: <climbing>: entry 7 \"..\\escaped.txt\" has a name the launcher refuses to unpack: a name "
     "ending in a dot or a blank"),
    ("a cut frame", "<cut>", "<new>", None),
    ("a file where a folder must be", "<file and folder>", "<new>", None),
    ("DIR below a missing folder", "<exe>", "<base>/no/such",
     "travek-pack: <base>/no/such: cannot make the folder: No such file or directory"),
]


@pytest.mark.parametrize("what, source, target, line", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_extract_refuses(what, source, target, line, folder, scratch, pack_tool):
    stream = entries_of(read(folder["data"]))
    base = os.path.join(scratch, "refusals")
    os.makedirs(base)
    tokens = {"<exe>": folder["exe"], "<root>": folder["root"], "<cut>": folder["cut"], "<base>": base,
              "<new>": os.path.join(base, "new"), "<existing>": os.path.join(scratch, "existing"),
              "<climbing>": os.path.join(scratch, "climbs.kay"),
              "<file and folder>": os.path.join(scratch, "file_and_folder.kay")}
    write(tokens["<climbing>"], attached_data(entry_stream(stream + [("..\\escaped.txt", b"x")])))
    write(tokens["<file and folder>"], attached_data(entry_stream(stream + [("empty\\inside.txt", b"x")])))
    write(tokens["<existing>"] + "/keep.txt", b"keep")
    result = pack_tool("extract", filled(source, tokens), filled(target, tokens))
    lines = result.stderr.decode().splitlines()
    assert result.returncode == 1 and len(lines) == 1 and (line is None or lines == [filled(line, tokens)]) and \
        result.stdout == b"", "extract, %s: rc %d, %r" % (what, result.returncode, lines)
    assert os.listdir(base) == [] and folder_contents(tokens["<existing>"]) == {"keep.txt": b"keep"}, \
        "extract, %s: left %r" % (what, os.listdir(base))


def test_extract_needs_a_dir(folder, pack_tool):
    result = pack_tool("extract", folder["exe"])
    assert result.returncode == 2 and b"extract takes a FILE and a new DIR" in result.stderr, "extract without DIR"


# Rule: list names the build's settings after the files, in plain words; --json holds the same, and verify
# --json its verdict, each as one JSON document.
# (options of build, settings as list --json gives them, the last lines of list; None: attached data alone)
SETTINGS_ROWS = [
    (["--level", "3"],
     {"name": "Travek", "company": "Travek", "file_version": VERSION, "product_version": VERSION,
      "subsystem": "gui", "target_directory": "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}",
      "target_directory_kept": False, "compression_level": 3, "sha256": DIGEST},
     ["settings: a GUI program; name \"Travek\", company \"Travek\", file version %s, product version %s"
      % (VERSION, VERSION),
      "target directory: {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM} (fresh for each run)",
      "compression: level 3; SHA-256 " + DIGEST]),
    (["--level", "3", "--name", "Zoë Q", "--company", "ACME", "--file-version", "1.2.3.4",
      "--product-version", "5.6.7.8", "--console", "--cache"],
     {"name": "Zoë Q", "company": "ACME", "file_version": "1.2.3.4", "product_version": "5.6.7.8",
      "subsystem": "console", "target_directory": "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}",
      "target_directory_kept": True, "compression_level": 3, "sha256": DIGEST},
     ["settings: a console program; name \"Zoë Q\", company \"ACME\", file version 1.2.3.4, product "
      "version 5.6.7.8",
      "target directory: {CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION} (kept: unpacked once and reused)",
      "compression: level 3; SHA-256 " + DIGEST]),
    (["--attached-data", "<data>", "--target-dir", "{HOME}\\kept {product}", "--name", "K"],
     {"name": "K", "company": "K", "file_version": VERSION, "product_version": VERSION,
      "subsystem": "gui", "target_directory": "{HOME}\\kept {product}", "target_directory_kept": True,
      "compression_level": None, "sha256": DIGEST},
     ["settings: a GUI program; name \"K\", company \"K\", file version %s, product version %s" % (VERSION, VERSION),
      "target directory: {HOME}\\kept {product} (kept: unpacked once and reused)",
      "compression: level not recorded (built around ready-made attached data); SHA-256 " + DIGEST]),
    (None, None,
     ["settings: none, attached data alone (build --attached-data makes a launcher of it)",
      "compression: level not recorded; SHA-256 " + DIGEST]),
]


def json_or_none(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


@pytest.mark.parametrize("options, settings, lines", SETTINGS_ROWS,
                         ids=["level 3", "every setting", "around attached data", "attached data alone"])
def test_settings(options, settings, lines, folder, scratch, product_version, pack_tool):
    data = folder["data"]
    digest = hashlib.sha256(read(data)).hexdigest()
    tokens = {VERSION: product_version, DIGEST: digest, "<data>": data}
    options, settings, lines = filled((options, settings, lines), tokens)
    stream = entries_of(read(data))
    names = [name for name, _ in stream]
    target = data
    if options is not None:
        target = os.path.join(scratch, "settings.exe")
        arguments = options if "--attached-data" in options else [folder["app"], "--main", "bin/core.dll", *options]
        result = pack_tool("build", *arguments, "-o", target, "--quiet")
        assert result.returncode == 0, "build %r: %r" % (options, result.stderr)
    listed = pack_tool("list", target)
    assert listed.returncode == 0 and listed.stdout.decode().splitlines()[-len(lines):] == lines, \
        "list %r: %r" % (options, listed.stdout.decode().splitlines()[-4:])
    document = pack_tool("list", "--json", target)
    parsed = json_or_none(document.stdout)
    assert parsed is not None, "list --json %r: not JSON: %r" % (options, document.stdout[:200])
    assert document.returncode == 0 and parsed["settings"] == settings and parsed["file"] == target and \
        parsed["kind"] == ("attached data" if options is None else "launcher"), \
        "list --json %r: %r" % (options, parsed.get("settings"))
    assert [entry["name"] for entry in parsed["entries"]] == names and \
        [entry["size"] for entry in parsed["entries"]] == [len(body) for _, body in stream] and \
        parsed["files"] == len(names) and parsed["data_bytes"] == sum(len(body) for _, body in stream), \
        "list --json %r: entries %r" % (options, parsed["entries"][:2])
    assert parsed["attached_data"]["bytes"] == len(read(data)) and parsed["attached_data"]["sha256"] == digest, \
        "list --json %r: attached data %r" % (options, parsed["attached_data"])
    verdict = pack_tool("verify", "--json", target)
    parsed = json.loads(verdict.stdout)
    assert verdict.returncode == 0 and parsed["sound"] is True and parsed["problem"] is None and \
        parsed["files"] == len(names) and parsed["attached_data"]["sha256"] == digest, \
        "verify --json %r: %r" % (options, parsed)


def test_verify_json_of_a_cut_file(folder, pack_tool):
    cut = folder["cut"]
    verdict = pack_tool("verify", "--json", cut)
    parsed = json.loads(verdict.stdout)
    assert verdict.returncode == 1 and verdict.stderr == b"" and parsed["sound"] is False and \
        parsed["problem"].startswith(cut + ": ") and parsed["file"] == cut, "verify --json of a cut file: %r" % parsed
