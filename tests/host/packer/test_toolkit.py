"""The installed toolkit: cmake --install gives one that works wherever it is moved, and its header compiles."""
import os
import re
import shutil

import pytest

from packer_support import MINGW_GCC, MINGW_GXX, read, run, write

TOOLKIT_PARTS = ["bin/travek-pack", "bin/travek-pack.exe", "share/travek/launcher.exe",
                 "share/travek/travek.manifest", "share/travek/travek.ico", "include/travek/travek.h",
                 "lib/cmake/Travek/TravekConfig.cmake", "lib/cmake/Travek/TravekConfigVersion.cmake",
                 "lib/cmake/Travek/TravekStage.cmake", "share/travek/examples/hello/CMakeLists.txt",
                 "share/travek/examples/hello/hello.cpp", "share/man/man1/travek-pack.1",
                 "share/bash-completion/completions/travek-pack"]


@pytest.fixture(scope="module")
def installed(tmp_path_factory, host_build):
    """(the result of cmake --install, the prefix)."""
    prefix = os.path.join(str(tmp_path_factory.mktemp("install")), "prefix")
    return run(["cmake", "--install", host_build, "--prefix", prefix]), prefix


@pytest.fixture(scope="module")
def moved(installed, tmp_path_factory, make_app):
    """{toolkit (the installed one, moved elsewhere), app (a folder to pack)}."""
    result, prefix = installed
    assert result.returncode == 0, "cmake --install: %s" % result.stderr.decode()
    root = str(tmp_path_factory.mktemp("moved"))
    toolkit = os.path.join(root, "elsewhere")
    shutil.move(prefix, toolkit)
    return {"toolkit": toolkit, "app": make_app(root + "/app", {"main.dll": None, "a.txt": b"a"})}


# Rule: cmake --install gives a toolkit for Linux and Windows that works wherever it is moved, and names a
# missing part.
def test_installed_parts(moved):
    toolkit = moved["toolkit"]
    installed = sorted(os.path.relpath(os.path.join(d, f), toolkit) for d, _, files in os.walk(toolkit)
                       for f in files)
    assert installed == sorted(TOOLKIT_PARTS), "installed toolkit: %r" % installed


def test_moved_toolkit_builds(moved, scratch, packer):
    app, packer_moved = moved["app"], os.path.join(moved["toolkit"], "bin", "travek-pack")
    exe = os.path.join(scratch, "app.exe")
    # With no program on PATH at all: the packer needs none.
    result = run([packer_moved, "build", app, "--main", "main.dll", "-o", exe, "--quiet"],
                 env={"PATH": "/nonexistent"})
    assert result.returncode == 0 and run([packer_moved, "verify", exe]).returncode == 0, \
        "the moved toolkit cannot build: %r" % result.stderr
    same = os.path.join(scratch, "same", "app.exe")
    os.makedirs(os.path.dirname(same))
    run([packer, "build", app, "--main", "main.dll", "-o", same, "--quiet"])
    assert read(same) == read(exe), "the installed packer's launcher differs from the build tree's"


def test_missing_part_named(moved, scratch):
    toolkit = shutil.copytree(moved["toolkit"], os.path.join(scratch, "toolkit"), symlinks=True)
    os.remove(os.path.join(toolkit, "share/travek/travek.ico"))
    exe = os.path.join(scratch, "app.exe")
    result = run([os.path.join(toolkit, "bin", "travek-pack"), "build", moved["app"], "--main", "main.dll", "-o", exe])
    assert result.returncode == 1 and b"travek.ico" in result.stderr and not os.path.exists(exe), \
        "a missing toolkit part: %r" % result.stderr


HEADER_USE = r"""
TRAVEK_EXPORT int run_code(int argc, wchar_t **argv, const wchar_t *main_dll_path) {
  wchar_t folder[TRAVEK_VALUE_MAX_UNITS];
  (void)argc;
  (void)argv;
  (void)main_dll_path;
  return travek_get_variable(TRAVEK_DIRECTORY_VARIABLE, folder, TRAVEK_VALUE_MAX_UNITS) != NULL;
}
"""

# Rule: the installed header compiles as C and as C++ with mingw-w64 and every warning an error, before or
# after <windows.h>, and the DLL exports run_code undecorated.
# (language, compiler, the includes in order)
HEADER_CASES = [
    ("c", MINGW_GCC, ["travek/travek.h"]),
    ("c", MINGW_GCC, ["windows.h", "travek/travek.h"]),
    ("c", MINGW_GCC, ["travek/travek.h", "windows.h"]),
    ("c++", MINGW_GXX, ["travek/travek.h"]),
    ("c++", MINGW_GXX, ["windows.h", "travek/travek.h"]),
    ("c++", MINGW_GXX, ["travek/travek.h", "windows.h"]),
]


@pytest.fixture(scope="module")
def header_prefix(tmp_path_factory, host_build):
    """(the result of cmake --install, the prefix): a toolkit of its own, since another test moves the first."""
    prefix = os.path.join(str(tmp_path_factory.mktemp("header")), "prefix")
    return run(["cmake", "--install", host_build, "--prefix", prefix]), prefix


@pytest.mark.parametrize("language, compiler, includes", HEADER_CASES,
                         ids=["%s: %s" % (row[0], ", ".join(row[2])) for row in HEADER_CASES])
def test_header_compiles(language, compiler, includes, header_prefix, scratch):
    result, prefix = header_prefix
    assert result.returncode == 0, "cmake --install: %s" % result.stderr.decode()
    source = os.path.join(scratch, "main.%s" % ("c" if language == "c" else "cpp"))
    write(source, "".join("#include <%s>\n" % name for name in includes) + HEADER_USE)
    dll = os.path.join(scratch, "main.dll")
    result = run([compiler, "-x", language, "-Wall", "-Wextra", "-Werror", "-pedantic", "-I",
                  os.path.join(prefix, "include"), "-shared", "-o", dll, source])
    assert result.returncode == 0, "%s %r: %s" % (language, includes, result.stderr.decode())
    exports = run(["x86_64-w64-mingw32-objdump", "-p", dll]).stdout.decode()
    assert re.search(r"\[\s*0\] run_code\n", exports) is not None, "%s %r: exports %r" % (
        language, includes, exports[exports.find("[Ordinal/Name"):][:200])


def every_option(pack_tool):
    """The options every command's usage names, from the packer itself."""
    found = set()
    for command in ("build", "pack", "list", "verify", "extract"):
        found.update(re.findall(r"(?<![\w-])(--[a-z][a-z-]+)", pack_tool(command, "--help").stdout.decode()))
    return found


# Rule: the toolkit installs a man page made from the option table: it names every option the usages name.
def test_man_page(moved, pack_tool):
    page = read(os.path.join(moved["toolkit"], "share/man/man1/travek-pack.1")).decode()
    named = {option.replace("\\-", "-") for option in re.findall(r"\\-\\-[a-z][a-z\\-]*[a-z]", page)}
    assert page.startswith(".TH TRAVEK-PACK 1 ") and every_option(pack_tool) <= named, \
        "man page lacks %r" % sorted(every_option(pack_tool) - named)


def complete(moved, *words):
    """What the installed bash completion offers for the words typed so far (the last one being completed)."""
    script = os.path.join(moved["toolkit"], "share/bash-completion/completions/travek-pack")
    words = ("travek-pack",) + words
    line = "source '%s'; COMP_WORDS=(%s); COMP_CWORD=%d; _travek_pack; printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
        script, " ".join("'%s'" % word for word in words), len(words) - 1)
    result = run(["bash", "--norc", "-c", line])
    assert result.returncode == 0, "completion of %r: %r" % (words, result.stderr)
    return sorted(filter(None, result.stdout.decode().splitlines()))


# Rule: the toolkit installs a bash completion made from the option table: commands, each command's own options,
# and the values an option takes.
@pytest.mark.parametrize("words, offered", [
    (("bu",), ["build"]),
    (("build", "--cons"), ["--console"]),
    (("build", "--ad"), ["--admin"]),
    (("pack", "--ad"), []),
    (("list", "--imp"), ["--imports"]),
    (("build", "--windows", ""), ["10", "7", "8", "vista"]),
], ids=lambda value: " ".join(value) if isinstance(value, tuple) else "")
def test_bash_completion(words, offered, moved):
    assert complete(moved, *words) == offered, "completion of %r" % (words,)


# Rule: every option a command takes is offered after its word.
def test_bash_completion_knows_every_option(moved, pack_tool):
    offered = set(complete(moved, "build", "--")) | set(complete(moved, "list", "--")) | \
        set(complete(moved, "verify", "--")) | set(complete(moved, "extract", "--"))
    assert every_option(pack_tool) <= offered, "not offered: %r" % sorted(every_option(pack_tool) - offered)
