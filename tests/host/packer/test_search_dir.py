"""--search-dir: the DLLs of the import graph that neither the folder nor Windows provides are taken in."""
import os
import re
import shutil
import subprocess

import pytest

from packer_support import (MINGW_GXX, debian_mingw_folders, entries_of, image, launcher_constants, read,
                            write)

RUNTIME_DLLS = ("libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll")


def cxx_app(root):
    """An application folder whose main DLL is a C++ DLL built against mingw-w64's run-time DLLs."""
    source = os.path.join(root, "main.cpp")
    write(source, "#include <iostream>\n#include <string>\n#include <thread>\n"
                  "extern \"C\" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {\n"
                  "  std::string text = \"hello\"; std::thread([&] { std::cout << text << std::endl; }).join();\n"
                  "  return 0;\n}\n")
    app = os.path.join(root, "app")
    os.makedirs(app)
    subprocess.run([MINGW_GXX, "-shared", "-o", os.path.join(app, "main.dll"), source], check=True)
    write(os.path.join(app, "data", "config.txt"), "x")
    return app


@pytest.fixture(scope="module")
def cxx(tmp_path_factory):
    """{root, app, runtime {DLL: the folder it is taken in from}, options (the --search-dir of those folders)}."""
    root = str(tmp_path_factory.mktemp("search_dir"))
    runtime = {dll: debian_mingw_folders(dll)[0] for dll in RUNTIME_DLLS}
    search = []
    for folder in runtime.values():
        search += [] if folder in search else [folder]
    return {"root": root, "app": cxx_app(root), "runtime": runtime,
            "options": [arg for folder in search for arg in ("--search-dir", folder)]}


@pytest.fixture(scope="module")
def builds(cxx, pack_tool):
    """[(result, output)] of two builds of the C++ folder with --search-dir."""
    found = []
    for i in range(2):
        out = os.path.join(cxx["root"], "out%d" % i, "app.exe")
        os.makedirs(os.path.dirname(out))
        found.append((pack_tool("build", cxx["app"], "--main", "main.dll", "-o", out, "--level", "1", "--name",
                                "Hello", *cxx["options"]), out))
    return found


# Rule: --search-dir takes in every DLL of the import graph that neither APPDIR nor Windows provides, in one
# pass, beside the DLL that needs it; the summary names each and where it came from.
@pytest.mark.parametrize("i", [0, 1], ids=["first build", "second build"])
def test_taken_in(i, cxx, builds, scratch):
    result, _ = builds[i]
    runtime = cxx["runtime"]
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 0 and result.stderr == b"", "build %d: %r" % (i, result.stderr)
    taken = [line for line in lines if line.startswith("travek-pack: took in ")]
    expected = ["travek-pack: took in %s from %s (%s imports it)" % (dll, runtime[dll], importer) for dll, importer
                in (("libgcc_s_seh-1.dll", "main.dll"), ("libstdc++-6.dll", "main.dll"),
                    ("libwinpthread-1.dll", "libgcc_s_seh-1.dll"))]
    assert taken == expected, "build %d: %r, not %r" % (i, taken, expected)
    # Rule: a DLL that is mostly debug data gets one line with what stripping it would save (strip's own
    # figure, to a tenth of a megabyte).
    original = os.path.join(runtime["libstdc++-6.dll"], "libstdc++-6.dll")
    stripped = os.path.join(scratch, "stripped.dll")
    shutil.copy(original, stripped)
    subprocess.run(["x86_64-w64-mingw32-strip", stripped], check=True)
    size = os.path.getsize(original)
    saved = size - os.path.getsize(stripped)
    notes = [re.fullmatch(r"travek-pack: (\S+) is ([\d.]+) MB, (\d+) % of it debug data: stripped \(strip, or -s "
                          r"when linking\) it would be ([\d.]+) MB smaller", line) for line in lines]
    notes = [note.groups() for note in notes if note]
    assert len(notes) == 1 and notes[0][0] == "libstdc++-6.dll" and abs(float(notes[0][3]) - saved / 1e6) <= 0.1 \
        and notes[0][2] == "%d" % round(100.0 * float(notes[0][3]) * 1e6 / size, 0), \
        "debug data note: %r (strip saves %d of %d)" % (notes, saved, size)


# Rule: the output is the same over builds, and the same as from a folder that holds those DLLs already.
def test_same_over_builds_and_by_hand(cxx, builds, scratch, pack_tool):
    outputs = [read(out) if os.path.exists(out) else b"" for _, out in builds]
    assert outputs[0] and outputs[0] == outputs[1], "two builds with --search-dir differ"
    entries = entries_of(launcher_constants(image(builds[0][1]))["data"])
    expected = {"main.dll": read(os.path.join(cxx["app"], "main.dll")), "data\\config.txt": b"x"}
    expected.update({dll: read(os.path.join(folder, dll)) for dll, folder in cxx["runtime"].items()})
    assert [name for name, _ in entries] == ["main.dll", "data\\config.txt", "libgcc_s_seh-1.dll",
                                             "libstdc++-6.dll", "libwinpthread-1.dll"] and dict(entries) == expected, \
        "entries: %r" % [name for name, _ in entries]
    # The same folder with the DLLs copied in by hand makes the same bytes.
    by_hand = shutil.copytree(cxx["app"], os.path.join(scratch, "app"))
    for dll, folder in cxx["runtime"].items():
        shutil.copy(os.path.join(folder, dll), os.path.join(by_hand, dll))
    out = os.path.join(scratch, "by_hand", "app.exe")
    os.makedirs(os.path.dirname(out))
    result = pack_tool("build", by_hand, "--main", "main.dll", "-o", out, "--level", "1", "--name", "Hello",
                       "--quiet", "--strict")
    assert result.returncode == 0 and read(out) == outputs[0], "by hand: %r" % result.stderr


# Rule: list --imports resolves a folder or a DLL before packing as build does, search folders included.
@pytest.mark.parametrize("target", ["", "main.dll"], ids=["the folder", "the main DLL"])
def test_list_imports_before_packing(target, cxx, pack_tool):
    runtime = cxx["runtime"]
    expected_listing = [
        "main.dll", "    KERNEL32.dll                         Windows",
        "    msvcrt.dll                           Windows",
        "    libgcc_s_seh-1.dll                   libgcc_s_seh-1.dll (taken in from %s)"
        % runtime["libgcc_s_seh-1.dll"],
        "    libstdc++-6.dll                      libstdc++-6.dll (taken in from %s)" % runtime["libstdc++-6.dll"]]
    target = os.path.join(cxx["app"], target) if target else cxx["app"]
    result = pack_tool("list", "--imports", target, *cxx["options"])
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 0 and lines[:5] == expected_listing and \
        lines[-1] == "4 DLLs with 13 imports; 0 not found" and "libwinpthread-1.dll" in lines, \
        "list --imports %s: %r" % (target, lines)


def test_list_imports_without_search_dir(cxx, pack_tool):
    result = pack_tool("list", "--imports", os.path.join(cxx["app"], "main.dll"))
    lines = result.stdout.decode().splitlines()
    assert result.returncode == 0 and lines[-1] == "1 DLLs with 4 imports; 2 not found" and \
        "    libstdc++-6.dll                      NOT FOUND" in lines, \
        "list --imports without --search-dir: %r" % lines
