"""What a start of the launcher would refuse is refused when packing: a directory spec the start could not use, by
the rows the launcher's own rules run (tests/shared/format_rule_rows.h), and a DLL of the import graph that an
x86-64 process cannot load. One line naming the value and the rule, exit code 2, nothing written."""
import codecs
import json
import os
import re

import pytest

from packer_support import SOURCE_DIR, patched, pe_offset, probe, read

ROWS_HEADER = os.path.join(SOURCE_DIR, "tests", "shared", "format_rule_rows.h")
RULES_HEADER = os.path.join(SOURCE_DIR, "format", "directory_spec_rules.h")


def spec_rows():
    """[(spec, problem, at)] of kDirectorySpecRows, read from the header both programs' rule tests run."""
    rules = read(RULES_HEADER).decode()
    macros = dict(re.findall(r'^#define (TRAVEK_\w+_SPEC) "((?:[^"\\]|\\.)*)"', rules, re.M))
    limit = int(re.search(r"kDirectorySpecUnitLimit = (\d+);", rules).group(1))
    text = read(ROWS_HEADER).decode()
    block = text[text.index("kDirectorySpecRows[] = {"):]
    block = block[:block.index("\n};")]
    rows = []
    literal = r'u"(?:[^"\\]|\\.)*"(?:\s*TRAVEK_\w+)?'
    for parts, filler, problem, at in re.findall(
            r"\{((?:\s*%s)+)\s*,\s*([^,{}]+?)\s*,\s*DirectorySpecProblem::(\w+)\s*,\s*(\d+)\s*\}" % literal, block):
        spec = ""
        for quoted, macro in re.findall(r'u"((?:[^"\\]|\\.)*)"(?:\s*(TRAVEK_\w+))?', parts):
            spec += codecs.decode(quoted + macros.get(macro, ""), "unicode_escape")
        count = eval(filler.replace("kDirectorySpecUnitLimit", str(limit)), {})
        rows.append((spec + "x" * count, problem, int(at)))
    assert len(rows) > 60, "read %d rows of %s" % (len(rows), ROWS_HEADER)
    return rows


SPEC_ROWS = spec_rows()
ACCEPTED = [(spec, problem, at) for spec, problem, at in SPEC_ROWS if problem == "kNone"]
REFUSED = [(spec, problem, at) for spec, problem, at in SPEC_ROWS if problem != "kNone"]
# What the one line says for each rule, and whether it names the character where the problem starts.
RULE_WORDS = {
    "kEmpty": ("--target-dir is empty", False),
    "kTooLong": ("--target-dir is longer than 1024 characters", False),
    "kControlCharacter": ("holds a control character", True),
    "kUnclosedToken": ('has a "{" without its "}"', True),
    "kStrayBrace": ('has a "}" without its "{"', True),
    "kEmptyToken": ('has an empty token "{}"', True),
    "kUnknownToken": ("has an unknown token", True),
    "kRelative": ("is relative: it must start with a token such as {TEMP}", False),
    "kBaseFolderAlone": ("names a folder that is there before any run, with nothing below it", False),
    "kFolderTokenInside": ("a folder token's value is a whole path, so it stands only at the start", True),
    "kReservedCharacter": ("which Windows refuses in a folder name", True),
    "kEndsInDotOrBlank": ("which ends in a dot or a blank", False),
    "kReservedDeviceName": ("a device name Windows reserves", False),
}
USAGE_HINT = " (travek-pack build --help shows the usage)"


def spec_id(row):
    return repr(row[0][:40])


@pytest.fixture(scope="module")
def app(tmp_path_factory, dlls):
    root = str(tmp_path_factory.mktemp("app"))
    with open(os.path.join(root, "main.dll"), "wb") as f:
        f.write(dlls.tiny("dll"))
    return root


def build(pack_tool, app, out, *options):
    return pack_tool("build", app, "--main", "main.dll", "-o", out, "--name", "App", "--level", "1", "--quiet",
                     *options)


# Rule: a spec the launcher's rules take, the packer takes.
@pytest.mark.parametrize("row", ACCEPTED, ids=spec_id)
def test_spec_accepted(row, app, scratch, pack_tool):
    out = os.path.join(scratch, "app.exe")
    result = build(pack_tool, app, out, "--target-dir", row[0])
    assert result.returncode == 0 and result.stderr == b"" and os.path.isfile(out), \
        "%r: rc %d, %r" % (row[0], result.returncode, result.stderr)


# Rule: a spec the launcher's rules refuse is refused with one line naming it and the rule (where it says a
# character, the one the rules name), exit code 2, nothing written.
@pytest.mark.parametrize("row", REFUSED, ids=spec_id)
def test_spec_refused(row, app, scratch, pack_tool):
    spec, problem, at = row
    out = os.path.join(scratch, "app.exe")
    result = build(pack_tool, app, out, "--target-dir", spec)
    lines = result.stderr.decode().splitlines()
    words, names_character = RULE_WORDS[problem]
    assert result.returncode == 2 and len(lines) == 1 and lines[0].startswith("travek-pack: --target-dir") and \
        words in lines[0] and lines[0].endswith(USAGE_HINT), "%r: rc %d, %r" % (spec, result.returncode, lines)
    if names_character:
        assert "at character %d" % (at + 1) in lines[0], "%r: %r" % (spec, lines[0])
    if problem not in ("kEmpty", "kTooLong", "kControlCharacter"):
        assert '"%s"' % spec in lines[0], "%r: the line does not name the spec: %r" % (spec, lines[0])
    assert os.listdir(scratch) == [], "%r: left %r" % (spec, os.listdir(scratch))


# Rule: the line names the folder or device name a level breaks the rules with, and a %NAME% form the token that
# does it.
@pytest.mark.parametrize("spec, words", [
    ("{TEMP}\\CON\\x", 'has the folder name "CON", a device name'),
    ("{TEMP}\\app \\x", 'has the folder name "app ", which ends in a dot or a blank'),
    ("{TEMP}\\a:b", 'has ":" at character 9'),
    ("%LOCALAPPDATA%\\MyApp", '{CACHE_DIR} is %LOCALAPPDATA%, as in "{CACHE_DIR}\\MyApp"'),
    ("%temp%\\x", '{TEMP} is %TEMP%, as in "{TEMP}\\x"'),
    ("%APPDATA%\\x", "its tokens do: {CACHE_DIR} (%LOCALAPPDATA%), {TEMP} (%TEMP%), {HOME} (%USERPROFILE%)"),
], ids=lambda value: value if "\\" in value or "%" in value else "")
def test_spec_line_names_the_level(spec, words, app, scratch, pack_tool):
    result = build(pack_tool, app, os.path.join(scratch, "app.exe"), "--target-dir", spec)
    assert result.returncode == 2 and words in result.stderr.decode(), "%r: %r" % (spec, result.stderr)


def machine(value):
    """The helper DLL with its COFF machine set to value."""
    return lambda dlls: patched(dlls.probe("helper"), lambda d: pe_offset(d) + 4, value, 2)


NEEDS = probe("needs_helper")
NOT_PE = b"not a DLL, only text under a DLL's name. " * 4
# (case, files {path: bytes}, --search-dir folders below the scratch folder, exit code, the lines on standard
# error; {root} is the scratch folder, {app} the application folder)
DLL_CASES = [
    # Rule: a DLL of the package that a DLL imports and that no x86-64 process loads is refused, naming it and
    # every DLL that imports it.
    ("a 32-bit dependency", {"app/main.dll": NEEDS, "app/helper.dll": machine(0x14C)}, [], 2,
     ["travek-pack: {app}/helper.dll: is a DLL for x86 (32-bit), not x86-64; main.dll imports it, and a start would "
      "fail to load it"]),
    ("an ARM64 dependency of two", {"app/main.dll": NEEDS, "app/plugins/p.dll": NEEDS,
                                    "app/helper.dll": machine(0xAA64)}, [], 2,
     ["travek-pack: {app}/helper.dll: is a DLL for ARM64, not x86-64; main.dll and plugins\\p.dll import it, and a "
      "start would fail to load it"]),
    ("a file named .dll that is no PE image", {"app/main.dll": NEEDS, "app/helper.dll": NOT_PE}, [], 2,
     ["travek-pack: {app}/helper.dll: is no DLL: not a PE image at all; main.dll imports it, and a start would fail "
      "to load it"]),
    ("a program under a DLL's name", {"app/main.dll": NEEDS, "app/helper.dll": lambda dlls: dlls.tiny("exe")}, [],
     2, ["travek-pack: {app}/helper.dll: is a Windows program, not a DLL; main.dll imports it, and a start would "
         "fail to load it"]),
    # Rule: so is one that --search-dir would take in, when no search folder holds an x86-64 one; a later folder's
    # x86-64 DLL is taken in.
    ("a 32-bit DLL in the search folder", {"app/main.dll": NEEDS, "x86/helper.dll": machine(0x14C)}, ["x86"], 2,
     ["travek-pack: {root}/x86/helper.dll: is a DLL for x86 (32-bit), not x86-64, and no --search-dir folder holds "
      "an x86-64 DLL of its name; main.dll imports it, and a start would fail to load it"]),
    ("a file that is no PE image in the search folder", {"app/main.dll": NEEDS, "sdk/helper.dll": NOT_PE}, ["sdk"],
     2, ["travek-pack: {root}/sdk/helper.dll: is no DLL: not a PE image at all, and no --search-dir folder holds an "
         "x86-64 DLL of its name; main.dll imports it, and a start would fail to load it"]),
    ("an x86-64 DLL in a later search folder", {"app/main.dll": NEEDS, "x86/helper.dll": machine(0x14C),
                                                "x64/helper.dll": probe("helper")}, ["x86", "x64"], 0, []),
    # Rule: what no DLL imports is data, whatever its name.
    ("a 32-bit DLL nothing imports", {"app/main.dll": None, "app/old/helper.dll": machine(0x14C)}, [], 0, []),
    # Rule: several are each an error line, then their count.
    ("two refused", {"app/main.dll": lambda dlls: dlls.importing(["helper.dll", "other.dll"]),
                     "app/helper.dll": machine(0x14C), "app/other.dll": NOT_PE}, [], 2,
     ["travek-pack: error: {app}/helper.dll: is a DLL for x86 (32-bit), not x86-64; main.dll imports it, and a start "
      "would fail to load it",
      "travek-pack: error: {app}/other.dll: is no DLL: not a PE image at all; main.dll imports it, and a start would "
      "fail to load it",
      "travek-pack: 2 files that the application's DLLs import cannot be loaded as x86-64 DLLs"]),
]


@pytest.mark.parametrize("what, files, search, code, expected", DLL_CASES, ids=[row[0] for row in DLL_CASES])
def test_dll_refused(what, files, search, code, expected, scratch, make_app, pack_tool):
    make_app(scratch, files)
    app, out_dir = os.path.join(scratch, "app"), os.path.join(scratch, "out")
    os.makedirs(out_dir)
    options = [arg for folder in search for arg in ("--search-dir", os.path.join(scratch, folder))]
    for command in ("pack", "build"):
        result = pack_tool(command, app, "--main", "main.dll", "-o", os.path.join(out_dir, "app.exe"), "--quiet",
                           "--name", "App", *options) if command == "build" else \
            pack_tool(command, app, "--main", "main.dll", "-o", os.path.join(out_dir, "app.exe"), "--quiet",
                      *options)
        lines = result.stderr.decode().splitlines()
        wanted = [line.replace("{app}", app).replace("{root}", scratch) for line in expected]
        assert result.returncode == code and lines == wanted, "%s, %s: rc %d, %r" % (
            what, command, result.returncode, lines)
        assert os.listdir(out_dir) == ([] if code else ["app.exe"]), "%s: left %r" % (what, os.listdir(out_dir))
        if code == 0:
            os.remove(os.path.join(out_dir, "app.exe"))


# Rule: list --imports shows a refused DLL as found and why it cannot be loaded, as text and as JSON; --json also
# names each imported DLL once, with the DLLs that import it and where it was found or why not.
def test_list_imports_says_why_not(scratch, make_app, dlls, pack_tool):
    app = make_app(scratch + "/app", {"main.dll": dlls.importing(["helper.dll", "gone.dll"]),
                                      "plugins/p.dll": NEEDS(dlls), "helper.dll": machine(0x14C)(dlls)})
    listing = pack_tool("list", "--imports", app)
    lines = listing.stdout.decode().splitlines()
    assert listing.returncode == 0 and \
        "    helper.dll                           helper.dll (it is a DLL for x86 (32-bit), not x86-64)" in lines and \
        "    gone.dll                             NOT FOUND" in lines, "list --imports: %r" % lines
    result = pack_tool("list", "--imports", "--json", app)
    assert result.returncode == 0 and result.stderr == b"", "list --imports --json: %r" % result.stderr
    document = json.loads(result.stdout)
    assert document["file"] == app and [dll["name"] for dll in document["dlls"]] == ["helper.dll", "main.dll",
                                                                                       "plugins\\p.dll"]
    main = [dll for dll in document["dlls"] if dll["name"] == "main.dll"][0]
    assert main["problem"] is None and sorted(main["imports"]) == ["KERNEL32.dll", "gone.dll", "helper.dll",
                                                                  "msvcrt.dll"], "main.dll: %r" % main
    imported = {(dll["dll"], dll["found"]): dll for dll in document["imported"]}
    assert imported[("helper.dll", "refused")] == {
        "dll": "helper.dll", "found": "refused", "entry": "helper.dll", "taken_in_from": None,
        "why_not": "is a DLL for x86 (32-bit), not x86-64", "imported_by": ["main.dll", "plugins\\p.dll"]}, \
        "helper.dll: %r" % imported
    assert imported[("gone.dll", "not found")] == {
        "dll": "gone.dll", "found": "not found", "entry": None, "taken_in_from": None,
        "why_not": "neither in the package nor a DLL of Windows", "imported_by": ["main.dll"]}, "gone.dll"
    assert imported[("KERNEL32.dll", "windows")] == {
        "dll": "KERNEL32.dll", "found": "windows", "entry": None, "taken_in_from": None, "why_not": None,
        "imported_by": ["helper.dll", "main.dll", "plugins\\p.dll"]}, "KERNEL32.dll: %r" % imported


# Rule: list --imports --json of a folder with --search-dir names where each DLL taken in came from.
def test_list_imports_json_taken_in(scratch, make_app, dlls, pack_tool):
    make_app(scratch, {"app/main.dll": NEEDS(dlls), "sdk/helper.dll": dlls.probe("helper")})
    result = pack_tool("list", "--imports", "--json", scratch + "/app", "--search-dir", scratch + "/sdk")
    imported = {dll["dll"]: dll for dll in json.loads(result.stdout)["imported"]}
    assert result.returncode == 0 and imported["helper.dll"] == {
        "dll": "helper.dll", "found": "package", "entry": "helper.dll", "taken_in_from": scratch + "/sdk/helper.dll",
        "why_not": None, "imported_by": ["main.dll"]}, "list --imports --json: %r" % result.stdout
