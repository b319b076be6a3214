"""A main program that is an executable: told from a DLL by its image, never by its name; checked as an
x86-64 GUI or console program whose imports resolve as a DLL's do; listed with its kind; the launcher a
console program where the main program is one, unless --console asks for it anyway."""
import json
import os
import subprocess

import pefile
import pytest

from packer_support import MINGW_GCC, patched, pe_offset, read, write

PROGRAM_SOURCE = "int main(void) { return 0; }\n"
DLL_SOURCE = "__declspec(dllexport) int run_code(int c, void *v, void *p) { return 7; }\n"
OPTIONAL_HEADER = 24  # the signature and the file header before it
SUBSYSTEM = 68        # in the optional header
MACHINE = 4           # in the file header, after the signature


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """{kind: bytes}: a console program, a GUI program, a DLL, and a program importing a DLL no folder holds."""
    folder = str(tmp_path_factory.mktemp("images"))
    built = {}
    for kind, source, flags in [("console", PROGRAM_SOURCE, []), ("gui", PROGRAM_SOURCE, ["-mwindows"]),
                                ("dll", DLL_SOURCE, ["-shared"])]:
        write(os.path.join(folder, kind + ".c"), source)
        subprocess.run([MINGW_GCC, *flags, "-o", os.path.join(folder, kind + ".bin"), os.path.join(folder, kind + ".c")],
                       check=True)
        built[kind] = read(os.path.join(folder, kind + ".bin"))
    write(os.path.join(folder, "absent.def"), "LIBRARY absent_dep.dll\nEXPORTS\nabsent_function\n")
    subprocess.run(["x86_64-w64-mingw32-dlltool", "-d", os.path.join(folder, "absent.def"), "-l",
                    os.path.join(folder, "absent.a")], check=True)
    write(os.path.join(folder, "needs.c"), "int absent_function(void);\nint main(void) { return absent_function(); }\n")
    subprocess.run([MINGW_GCC, "-o", os.path.join(folder, "needs.bin"), os.path.join(folder, "needs.c"),
                    os.path.join(folder, "absent.a")], check=True)
    built["needs_absent"] = read(os.path.join(folder, "needs.bin"))
    return built


def build(pack_tool, scratch, files, main, *options):
    app = os.path.join(scratch, "app")
    for name, data in files.items():
        write(os.path.join(app, name), data)
    out = os.path.join(scratch, "out.exe")
    return pack_tool("build", app, "--main", main, "-o", out, "--quiet", *options), out


# Rule: the main file's kind comes from its image (IMAGE_FILE_DLL, then the subsystem), whatever its name says;
# the launcher's subsystem is the main program's, a GUI one for a DLL, and --console makes any of them a console one.
# list names a program's kind in a line of its own (a DLL, every build's form before, has none), --json any kind.
# (case, main file name, image, options, kind listed, launcher's subsystem)
KIND_ROWS = [
    ("console program", "app.exe", "console", [], "console_program", "console"),
    ("GUI program", "app.exe", "gui", [], "gui_program", "gui"),
    ("GUI program, --console", "app.exe", "gui", ["--console"], "gui_program", "console"),
    ("DLL", "main.dll", "dll", [], "dll", "gui"),
    ("DLL, --console", "main.dll", "dll", ["--console"], "dll", "console"),
    ("a program named .dll", "main.dll", "console", [], "console_program", "console"),
    ("a DLL named .exe", "main.exe", "dll", [], "dll", "gui"),
]
KIND_TEXT = {"console_program": "console program", "gui_program": "GUI program", "dll": "DLL"}


@pytest.mark.parametrize("what, name, image, options, kind, subsystem", KIND_ROWS, ids=[r[0] for r in KIND_ROWS])
def test_main_kind_by_image(what, name, image, options, kind, subsystem, images, scratch, pack_tool):
    result, out = build(pack_tool, scratch, {name: images[image], "data/notes.txt": b"notes"}, name, *options)
    assert result.returncode == 0, "%s: %r" % (what, result.stderr)
    document = json.loads(pack_tool("list", "--json", out).stdout)
    assert document["main"] == {"name": name, "kind": kind} and document["settings"]["subsystem"] == subsystem, \
        "%s: %r, %r" % (what, document["main"], document["settings"]["subsystem"])
    lines = pack_tool("list", out).stdout.decode().splitlines()
    main_lines = [line for line in lines if line.startswith("main: ")]
    assert main_lines == ([] if kind == "dll" else ["main: %s, a %s (the launcher starts it from the folder)"
                                                     % (name, KIND_TEXT[kind])]), "%s: %r" % (what, lines)
    assert pack_tool("verify", out).returncode == 0, what


# Rule: attached data made by pack carries its main file's kind into build --attached-data, subsystem and all;
# list of the attached data alone names the kind too.
@pytest.mark.parametrize("image, kind, subsystem", [("console", "console_program", "console"), ("gui", "gui_program", "gui"),
                                                    ("dll", "dll", "gui")])
def test_kind_through_attached_data(image, kind, subsystem, images, scratch, pack_tool):
    app = os.path.join(scratch, "app")
    write(os.path.join(app, "main.bin"), images[image])
    data = os.path.join(scratch, "app.attached")
    assert pack_tool("pack", app, "--main", "main.bin", "-o", data, "--quiet").returncode == 0
    assert json.loads(pack_tool("list", "--json", data).stdout)["main"] == {"name": "main.bin", "kind": kind}
    for extra in [[], ["--unchecked"]]:
        out = os.path.join(scratch, "out.exe")
        result = pack_tool("build", "--attached-data", data, "-o", out, "--quiet", *extra)
        assert result.returncode == 0, result.stderr
        document = json.loads(pack_tool("list", "--json", out).stdout)
        assert document["main"]["kind"] == kind and document["settings"]["subsystem"] == subsystem, extra
        assert pack_tool("verify", out).returncode == 0, extra


def patched_program(field, value):
    return lambda image: patched(image, lambda data: pe_offset(data) + field, value, 2)


# Rule: a main program must be an x86-64 program of the GUI or the console subsystem: anything else is refused
# with one line naming the file.
# (case, change to the console program, fragment of the line)
REFUSED_ROWS = [
    ("a native program", patched_program(OPTIONAL_HEADER + SUBSYSTEM, 1), "not a Windows GUI or console program"),
    ("an EFI program", patched_program(OPTIONAL_HEADER + SUBSYSTEM, 10), "not a Windows GUI or console program"),
    ("a program for ARM64", patched_program(MACHINE, 0xAA64), "starts only x86-64 programs"),
]


@pytest.mark.parametrize("what, change, fragment", REFUSED_ROWS, ids=[r[0] for r in REFUSED_ROWS])
def test_program_refused(what, change, fragment, images, scratch, pack_tool):
    result, out = build(pack_tool, scratch, {"app.exe": change(images["console"])}, "app.exe")
    lines = result.stderr.decode().splitlines()
    assert result.returncode == 1 and len(lines) == 1 and fragment in lines[0] and "app.exe" in lines[0], \
        "%s: %r" % (what, lines)
    assert not os.path.exists(out), what


# Rule: the main program's imports are resolved as the main DLL's: one found nowhere is a warning naming it,
# and --strict makes it the error.
def test_program_imports_resolved(images, scratch, pack_tool):
    result, out = build(pack_tool, scratch, {"app.exe": images["needs_absent"]}, "app.exe")
    assert result.returncode == 0 and b"warning" in result.stderr and b"absent_dep.dll" in result.stderr, \
        result.stderr
    strict, _ = build(pack_tool, scratch, {"app.exe": images["needs_absent"]}, "app.exe", "--strict")
    assert strict.returncode == 1 and b"absent_dep.dll" in strict.stderr, strict.stderr


def with_flags(launcher, flags):
    """The launcher with its constants' switches (TRAVEK_LAUNCHER_FLAGS_OFFSET 6308) set to flags."""
    image = pefile.PE(data=launcher)
    section = next(s for s in image.sections if s.Name.rstrip(b"\0") == b".travek")
    return patched(launcher, lambda data: section.PointerToRawData + 6308, flags, 4)


# Rule: verify holds a launcher's flag to its first entry's image: a DLL build whose flag says program, or a
# program's whose flag says DLL, is refused naming both.
@pytest.mark.parametrize("image, forged_flags, said", [("dll", 4, "a program"), ("console", 0, "a DLL")])
def test_forged_main_flag_refused(image, forged_flags, said, images, scratch, pack_tool):
    result, out = build(pack_tool, scratch, {"main.bin": images[image]}, "main.bin")
    assert result.returncode == 0, result.stderr
    write(out, with_flags(read(out), forged_flags))
    checked = pack_tool("verify", out)
    assert checked.returncode == 1 and ("the launcher's flags say it is %s" % said).encode() in checked.stderr, \
        checked.stderr
