"""The checks pack makes of a folder before it writes: the main DLL, the imports of every DLL, what is left out
and what a symbolic link stands for."""
import os

import pytest

from packer_support import debian_mingw_folders, entries_of, importing, patched, pe_offset, probe, read


def main_patched(offset_of, value, size):
    return lambda dlls: patched(dlls.tiny("dll"), offset_of, value, size)


def row(what, files, main, setup, options, code, fragment, entries=None):
    return pytest.param(what, files, main, setup, options, code, fragment, entries, id=what)


NEEDS, HELPER = probe("needs_helper"), probe("helper")
# (case, files {path: bytes | None for a DLL}, --main, setup, options, exit code, fragment of the one line on
# standard error: the error, or the warning when the exit code is 0, None when nothing is printed; and may be
# the entries the payload holds, in stream order)
CASES = [
    # Rule: the main DLL is an x86-64 DLL that exports run_code.
    row("main without run_code", {"main.dll": probe("no_run_code")}, "main.dll", None, [], 1,
        "does not export run_code"),
    row("main built for x86", {"main.dll": main_patched(lambda d: pe_offset(d) + 4, 0x14C, 2)}, "main.dll", None,
        [], 1, "a DLL for x86 (32-bit)"),
    row("main with its export table outside the file",
        {"main.dll": main_patched(lambda d: pe_offset(d) + 24 + 112, 0x7FFFFFF0, 4)}, "main.dll", None, [], 1,
        "a damaged DLL"),
    # Rule: an import is found in the importer's folder, the main DLL's folder, the top folder (any letter
    # case) or Windows; anything else is a warning naming both DLLs, and --strict makes it the error.
    row("import beside the importer", {"main.dll": NEEDS, "helper.dll": HELPER}, "main.dll", None, [], 0, None),
    row("import in the top folder, main below it", {"bin/main.dll": NEEDS, "helper.dll": HELPER}, "bin/main.dll",
        None, [], 0, None),
    row("import in the main DLL's folder, for a plugin", {"bin/main.dll": None, "bin/helper.dll": HELPER,
                                                         "bin/plugins/p.dll": NEEDS}, "bin/main.dll", None, [],
        0, None),
    row("import in another letter case", {"main.dll": NEEDS, "HELPER.DLL": HELPER}, "main.dll", None, [], 0, None),
    row("an API set", {"main.dll": probe("needs_api_set")}, "main.dll", None, [], 0, None),
    row("import only in an unrelated folder", {"main.dll": NEEDS, "other/helper.dll": HELPER}, "main.dll", None,
        [], 0, "helper.dll, which main.dll imports, is in other\\ of the application folder"),
    row("a plugin's import missing", {"main.dll": None, "plugins/p.dll": NEEDS}, "main.dll", None, [], 0,
        "helper.dll, which plugins\\p.dll imports, is neither"),
    # Rule: the output and what --exclude matches stay out; a pattern without a slash matches a name at any
    # depth, one with a slash the path, a folder with all it holds; the main DLL cannot be left out.
    row("the output inside APPDIR", {"main.dll": None, "a.txt": b"a", "dist/app.kay": b"an older build"},
        "main.dll", None, ["-o", "{app}/dist/app.kay"], 0, None, ["main.dll", "a.txt"]),
    row("--exclude by name", {"main.dll": None, "a.pdb": b"1", "sub/b.pdb": b"2", "logs/x.txt": b"3",
                              "keep/logs.txt": b"4"}, "main.dll", None, ["--exclude", "*.pdb", "--exclude", "logs"],
        0, None, ["main.dll", "keep\\logs.txt"]),
    row("--exclude by path, over a name that cannot be packed", {"main.dll": None, "a/b/c.txt": b"1",
                                                                 "x/b/c.txt": b"2", "a/b/CON": b"3"},
        "main.dll", None, ["--exclude", "a/b/"], 0, None, ["main.dll", "x\\b\\c.txt"]),
    row("--exclude the main DLL", {"bin/main.dll": None}, "bin/main.dll", None, ["--exclude", "bin"], 1,
        "left out by --exclude \"bin\""),
    # Rule: the shell's wildcards: ? one character (a whole UTF-8 one), [...] one of a set or range, [!...]
    # none of it, a backslash the next character as it is; within a path no wildcard takes a slash.
    row("--exclude with ? and sets", {"main.dll": None, "log1.txt": b"1", "logé.txt": b"2", "log10.txt": b"3",
                                      "a.dat": b"4", "c.dat": b"5", "x.tmp": b"6", "a.tmp": b"7"}, "main.dll",
        None, ["--exclude", "log?.txt", "--exclude", "[ab].dat", "--exclude", "[!a-b]*.tmp"], 0, None,
        ["main.dll", "a.tmp", "c.dat", "log10.txt"]),
    row("--exclude with a backslash and [", {"main.dll": None, "a*b": b"1", "axb": b"2", "[x": b"3"}, "main.dll",
        None, ["--exclude", "a\\*b", "--exclude", "[x"], 0, None, ["main.dll", "axb"]),
    row("--exclude by path, * within one level", {"main.dll": None, "sub/a/x.log": b"1", "sub/a/b/x.log": b"2"},
        "main.dll", None, ["--exclude", "sub/*/x.log"], 0, None, ["main.dll", "sub\\a\\b\\x.log"]),
    # Rule: a symbolic link is packed as what it names; a loop, a link to nothing and a link out of APPDIR
    # (unless --follow-outside) are errors.
    row("link to a file", {"main.dll": None}, "main.dll", lambda app: os.symlink("main.dll", app + "/link.dll"),
        [], 0, None, ["main.dll", "link.dll"]),
    row("link to a folder", {"main.dll": None, "real/a": b"1"}, "main.dll",
        lambda app: os.symlink("real", app + "/alias"), [], 0, None, ["main.dll", "alias\\a", "real\\a"]),
    row("main a link", {"real.dll": None}, "main.dll", lambda app: os.symlink("real.dll", app + "/main.dll"), [],
        0, None, ["main.dll", "real.dll"]),
    row("link to a folder above it", {"main.dll": None, "sub/a": b"1"}, "main.dll",
        lambda app: os.symlink("..", app + "/sub/up"), [], 1, "symbolic link loop"),
    row("links naming each other", {"main.dll": None}, "main.dll",
        lambda app: (os.symlink("b", app + "/a"), os.symlink("a", app + "/b")), [], 1, "symbolic link loop"),
    row("link to nothing", {"main.dll": None}, "main.dll", lambda app: os.symlink("gone", app + "/x"), [], 1,
        "link to nothing"),
    row("link out of APPDIR", {"main.dll": None, "../outside/o.txt": b"o"}, "main.dll",
        lambda app: os.symlink("../outside", app + "/ext"), [], 1, "leads outside the application folder"),
    row("link out of APPDIR, --follow-outside", {"main.dll": None, "../outside/o.txt": b"o"}, "main.dll",
        lambda app: os.symlink("../outside", app + "/ext"), ["--follow-outside"], 0, None,
        ["main.dll", "ext\\o.txt"]),
    # Rule: empty folders cannot travel: one warning names the outermost of them.
    row("empty folders", {"main.dll": None, "full/a": b"1"}, "main.dll",
        lambda app: [os.makedirs(app + d) for d in ("/cache/a/b", "/logs", "/full/none")], [], 0,
        "3 empty folders are left out, since only folders that hold files travel: cache, full/none, logs"),
]


@pytest.mark.parametrize("what, files, main, setup, options, code, fragment, entries", CASES)
def test_check(what, files, main, setup, options, code, fragment, entries, scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", files)
    if setup:
        setup(app)
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    out = os.path.join(out_dir, "out.kay")
    options = [option.replace("{app}", app) for option in options]
    if "-o" in options:
        out = options[options.index("-o") + 1]
    else:
        options += ["-o", out]
    result = pack_tool("pack", app, "--main", main, "--quiet", *options)
    lines = result.stderr.decode().splitlines()
    assert result.returncode == code, "%s: rc %d, %r" % (what, result.returncode, lines)
    if fragment is None:
        assert lines == [], "%s: printed %r" % (what, lines)
    else:
        assert len(lines) == 1 and fragment in lines[0] and app in lines[0] and \
            ("warning:" in lines[0]) == (code == 0), "%s: %r" % (what, lines)
    assert os.path.exists(out) == (code == 0) and os.listdir(out_dir) in ([], ["out.kay"]), \
        "%s: output %r" % (what, os.listdir(out_dir))
    if entries and code == 0:
        names = [name for name, _ in entries_of(read(out))]
        assert names == entries, "%s: entries %r" % (what, names)


LATER = ["d3d11.dll", "d3d12.dll", "dxgi.dll", "SHCORE.dll", "dwrite.dll", "ucrtbase.dll"]
MISSING = " is neither in the application folder nor a DLL that %s has"
SEARCH_HINT = "; --search-dir DIR takes it in from a folder that holds it"
VISTA = MISSING % "every Windows from Vista to 10"
NOT_LOOKED = (" is in %s\\ of the application folder, and the loader does not look there: it looks beside "
              "the DLL that imports it, beside the main DLL and in the top folder")
RUNTIME_HINT = ("; it is a mingw-w64 run-time DLL%s: --search-dir DIR takes it in, or link with -static-libgcc "
                "-static-libstdc++ (and -static for libwinpthread-1.dll)")


def missing(dll, importers):
    """The start of the one line for a DLL found nowhere: the DLL, then every DLL that imports it."""
    return "%s, which %s import%s," % (dll, " and ".join(importers), "" if len(importers) > 1 else "s")


def where(dll):
    folders = debian_mingw_folders(dll)
    return " (Debian's mingw-w64 keeps it in %s)" % " or ".join(folders) if folders else ""


ERROR, WARNING = "travek-pack: error: {app}: ", "travek-pack: warning: {app}: "
# (case, files {path: bytes}, --main, options, exit code, the exact lines on standard error)
IMPORT_CASES = [
    # Rule: one line per DLL found nowhere, naming every DLL that imports it and --search-dir; --strict makes
    # each an error line, then their count naming --strict.
    ("one missing, --strict", {"main.dll": NEEDS}, "main.dll", ["--strict"], 1,
     [ERROR + missing("helper.dll", ["main.dll"]) + VISTA + SEARCH_HINT,
      "travek-pack: 1 imported DLL is not found; --strict makes that an error"]),
    ("two importers, --strict", {"main.dll": NEEDS, "plugins/p.dll": NEEDS}, "main.dll", ["--strict"], 1,
     [ERROR + missing("helper.dll", ["main.dll", "plugins\\p.dll"]) + VISTA + SEARCH_HINT,
      "travek-pack: 1 imported DLL is not found; --strict makes that an error"]),
    ("two importers", {"main.dll": NEEDS, "plugins/p.dll": NEEDS}, "main.dll", [], 0,
     [WARNING + missing("helper.dll", ["main.dll", "plugins\\p.dll"]) + VISTA + SEARCH_HINT]),
    ("missing, with a --search-dir", {"main.dll": NEEDS, "other/x.txt": b"x"}, "main.dll",
     ["--search-dir", "{app}/other"], 0,
     [WARNING + missing("helper.dll", ["main.dll"]) + VISTA + ", and no --search-dir folder ({app}/other) holds it"]),
    # Rule: a DLL that is only in a folder the loader does not search says so in its own line.
    ("import in lib/", {"main.dll": NEEDS, "lib/helper.dll": HELPER}, "main.dll", [], 0,
     [WARNING + missing("helper.dll", ["main.dll"]) + NOT_LOOKED % "lib"]),
    ("import in lib/, --strict", {"main.dll": NEEDS, "lib/helper.dll": HELPER}, "main.dll", ["--strict"], 1,
     [ERROR + missing("helper.dll", ["main.dll"]) + NOT_LOOKED % "lib",
      "travek-pack: 1 imported DLL is not found; --strict makes that an error"]),
    # Rule: --windows V counts the DLLs every Windows from V to 10 has (default vista, dxgi among them).
    ("later DLLs, default", {"main.dll": importing(LATER)}, "main.dll", [], 0,
     [WARNING + missing(dll, ["main.dll"]) + VISTA + SEARCH_HINT for dll in LATER if dll != "dxgi.dll"]),
    ("later DLLs, --windows vista", {"main.dll": importing(LATER)}, "main.dll", ["--windows", "vista"], 0,
     [WARNING + missing(dll, ["main.dll"]) + VISTA + SEARCH_HINT for dll in LATER if dll != "dxgi.dll"]),
    ("later DLLs, --windows 7", {"main.dll": importing(LATER)}, "main.dll", ["--windows", "7"], 0,
     [WARNING + missing(dll, ["main.dll"]) + MISSING % "every Windows from 7 to 10" + SEARCH_HINT
      for dll in ("d3d12.dll", "SHCORE.dll", "ucrtbase.dll")]),
    ("later DLLs, --windows 8", {"main.dll": importing(LATER)}, "main.dll", ["--windows=8"], 0,
     [WARNING + missing(dll, ["main.dll"]) + MISSING % "every Windows from 8 to 10" + SEARCH_HINT
      for dll in ("d3d12.dll", "ucrtbase.dll")]),
    ("later DLLs, --windows 10, --strict", {"main.dll": importing(LATER)}, "main.dll",
     ["--windows", "10", "--strict"], 0, []),
    ("--windows xp", {"main.dll": NEEDS}, "main.dll", ["--windows", "xp"], 2,
     ["travek-pack: --windows takes vista, 7, 8 or 10, not \"xp\" (travek-pack pack --help shows the usage)"]),
    # Rule: a mingw-w64 run-time DLL found nowhere: where Debian keeps it (when it is there), --search-dir and
    # the static link options.
    ("mingw run-time DLLs missing", {"main.dll": importing(["libstdc++-6.dll", "libwinpthread-1.dll"])},
     "main.dll", [], 0,
     [WARNING + missing(dll, ["main.dll"]) + VISTA + RUNTIME_HINT % where(dll)
      for dll in ("libstdc++-6.dll", "libwinpthread-1.dll")]),
    ("mingw run-time DLL in no search folder", {"main.dll": importing(["libgomp-1.dll"])}, "main.dll",
     ["--search-dir", "{app}/..", "--strict"], 1,
     [ERROR + missing("libgomp-1.dll", ["main.dll"]) + VISTA + RUNTIME_HINT % where("libgomp-1.dll"),
      "travek-pack: 1 imported DLL is not found; --strict makes that an error"]),
    # Rule: a search folder must be a folder.
    ("--search-dir missing", {"main.dll": NEEDS}, "main.dll", ["--search-dir", "{app}/nothing"], 1,
     ["travek-pack: {app}/nothing: the --search-dir folder does not exist"]),
]


@pytest.mark.parametrize("what, files, main, options, code, expected", IMPORT_CASES,
                         ids=[row[0] for row in IMPORT_CASES])
def test_import_check(what, files, main, options, code, expected, scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", files)
    out = os.path.join(scratch, "out.kay")
    options = [option.replace("{app}", app) for option in options]
    result = pack_tool("pack", app, "--main", main, "--quiet", "-o", out, *options)
    lines = result.stderr.decode().splitlines()
    expected = [line.replace("{app}", app) for line in expected]
    assert result.returncode == code and lines == expected, "%s: rc %d, %r, not %r" % (
        what, result.returncode, lines, expected)
    assert os.path.exists(out) == (code == 0) and sorted(os.listdir(scratch)) in (["app"], ["app", "out.kay"]), \
        "%s: left %r" % (what, os.listdir(scratch))
