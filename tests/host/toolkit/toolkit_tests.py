#!/usr/bin/env python3
"""The installed toolkit's CMake package, used as a CMake user would: only the installed folder, a toolchain file of
the test's own that keeps packages to its root path (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY, as cmake-toolchains(7)
shows it) and the README's configure line. The launchers it makes run under Wine.

Usage: toolkit_tests.py --host-build DIR --work DIR --packer-version A.B.C.D --wine-prefix DIR
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys

import pefile  # Debian's python3-pefile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
WINE_RUN = os.path.join(SOURCE_DIR, "scripts", "wine-run.sh")
RUNTIME_DLLS = ["libgcc_s_seh-1.dll", "libstdc++-6.dll", "libwinpthread-1.dll"]
HELLO_LINE = "Hello from a Travek launcher, with 2 arguments."
# A mingw-w64 toolchain file as a user writes one, nothing from this project.
TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
"""
# The README's configure line, its placeholders filled in by configure().
README_CONFIGURE = "cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<toolchain file> -DTravek_DIR=<toolkit>/lib/cmake/Travek"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def debian_folder(dll):
    """Where Debian's mingw-w64 keeps a run-time DLL."""
    folders = sorted(glob.glob("/usr/lib/gcc/x86_64-w64-mingw32/*/")) + ["/usr/x86_64-w64-mingw32/lib/"]
    return next(f.rstrip("/") for f in folders if os.path.isfile(os.path.join(f, dll)))


def configure(source, build, toolchain, prefix, *extra):
    """The README's line, in source, with Ninja and a quick level."""
    line = README_CONFIGURE.replace("<toolchain file>", toolchain).replace("<toolkit>", prefix).split()
    return run(line[:2] + [source, "-B", build] + line[5:] + ["-G", "Ninja", "-DTRAVEK_LEVEL=1", *extra])


def readme_block(first, last):
    """The lines of the README's quick start from the one that starts with first to the one that starts with last,
    without their indent."""
    text = read(os.path.join(SOURCE_DIR, "README.md")).decode()
    section = text[text.index("## Quick start"):]
    section = section[:section.index("\n## ", 1)]
    lines = [line[4:] for line in section.splitlines()]
    begin = next(i for i, line in enumerate(lines) if line.startswith(first))
    end = next(i for i in range(begin, len(lines)) if lines[i].startswith(last))
    return "\n".join(lines[begin:end + 1]) + "\n"


def entries(packer, exe):
    """[(size, name)] as travek-pack list --json gives them."""
    result = run([packer, "list", "--json", exe])
    return [(str(entry["size"]), entry["name"]) for entry in json.loads(result.stdout)["entries"]]


def packed_names(packed):
    """Of entries(): the main DLL's name, then the others' in name order (the stream spreads the small ones)."""
    names = [name for _, name in packed]
    return names[:1] + sorted(names[1:], key=lambda n: n.encode("utf-16-be"))


def wine_temp_entries():
    """What the prefix's temporary folders hold: a launcher's folder left there would show."""
    found = set()
    for temp in glob.glob(os.path.join(WINE_PREFIX, "drive_c", "users", "*", "Temp")) + glob.glob(
            os.path.join(WINE_PREFIX, "drive_c", "users", "*", "AppData", "Local", "Temp")):
        found.update(os.path.join(temp, name) for name in os.listdir(temp))
    return found


def run_launcher(exe, *arguments):
    """Runs the launcher under Wine in a scratch folder with a sentinel; (exit code, stdout lines, stderr, left)."""
    scratch = fresh_dir("scratch")
    write(os.path.join(scratch, "sentinel.txt"), "stays")
    before = wine_temp_entries()
    env = dict(os.environ, TRAVEK_WINEPREFIX=WINE_PREFIX)
    result = run(["bash", WINE_RUN, exe, *arguments], cwd=scratch, env=env, timeout=120)
    left = sorted(wine_temp_entries() - before) + sorted(set(os.listdir(scratch)) - {"sentinel.txt"})
    if read(os.path.join(scratch, "sentinel.txt")) != b"stays":
        left.append("the sentinel changed")
    return result.returncode, result.stdout.decode().splitlines(), result.stderr.decode(), left


def test_cmake_package():
    root = fresh_dir("package")
    prefix = os.path.join(root, "toolkit")
    result = run(["cmake", "--install", HOST_BUILD, "--prefix", prefix])
    if not check(result.returncode == 0, "cmake --install: %s" % result.stderr.decode()):
        return
    packer = os.path.join(prefix, "bin", "travek-pack")
    toolchain = os.path.join(root, "mingw-w64.cmake")
    write(toolchain, TOOLCHAIN)

    # Rule: the package's version is the toolkit's; a request of another major version finds nothing.
    major = int(PACKER_VERSION.split(".")[0])
    for requested, found in ((PACKER_VERSION, True), ("%d.0" % major, True), ("%d" % (major + 1), False)):
        probe = os.path.join(root, "version-%s" % requested)
        write(os.path.join(probe, "CMakeLists.txt"),
              "cmake_minimum_required(VERSION 3.21)\nproject(probe LANGUAGES NONE)\n"
              "find_package(Travek %s CONFIG)\nmessage(STATUS \"travek found=${Travek_FOUND} "
              "version=${Travek_VERSION}\")\n" % requested)
        result = run(["cmake", "-S", probe, "-B", probe + "/build", "-DCMAKE_PREFIX_PATH=" + prefix])
        expected = "-- travek found=1 version=%s" % PACKER_VERSION if found else "-- travek found=0 version="
        check(expected in result.stdout.decode().splitlines(), "find_package(Travek %s): %r" % (
            requested, [line for line in result.stdout.decode().splitlines() if "travek" in line]))

    # Rule: the installed example builds from the installed toolkit alone into hello.exe, with the mingw-w64
    # run-time DLLs taken in from the compiler's folders (not linked statically), and the launcher prints its line.
    example = os.path.join(prefix, "share", "travek", "examples", "hello")
    check(sorted(os.listdir(example)) == ["CMakeLists.txt", "hello.cpp"], "example: %r" % os.listdir(example))
    build = os.path.join(root, "hello-build")
    result = configure(example, build, toolchain, prefix)
    if not check(result.returncode == 0, "configure: %s" % result.stderr.decode()):
        return
    result = run(["cmake", "--build", build])
    output = result.stdout.decode().splitlines()
    if not check(result.returncode == 0, "build: %s %s" % (result.stdout.decode(), result.stderr.decode())):
        return
    exe = os.path.join(build, "hello.exe")
    main_dll = os.path.join(build, "libhello_main.dll")
    taken = [line for line in output if line.startswith("travek-pack: took in ")]
    check(taken == ["travek-pack: took in %s from %s (%s imports it)" % (dll, debian_folder(dll), importer)
                    for dll, importer in zip(RUNTIME_DLLS, ["libhello_main.dll"] * 2 + ["libgcc_s_seh-1.dll"])],
          "taken in: %r" % taken)
    imported = [entry.dll.decode() for entry in pefile.PE(main_dll).DIRECTORY_ENTRY_IMPORT]
    check("libstdc++-6.dll" in imported, "the main DLL does not import the shared C++ run-time: %r" % imported)
    packed = entries(packer, exe)
    check([name for _, name in packed] == ["libhello_main.dll"] + RUNTIME_DLLS, "entries: %r" % packed)
    code, lines, errors, left = run_launcher(exe, "one", "two")
    check(code == 0 and lines == [HELLO_LINE] and errors == "" and left == [],
          "hello.exe: rc %d, %r, %r, left %r" % (code, lines, errors, left))

    # Rule: nothing changed, nothing rebuilt; a changed source packs again.
    result = run(["cmake", "--build", build])
    check("no work to do" in result.stdout.decode(), "a second build did something: %r" % result.stdout)
    linux_bytes = read(exe)

    # Rule: the same build with the Windows packer (under Wine) packs the same bytes.
    wrapper = os.path.join(root, "travek-pack-wine.sh")
    write(wrapper, "#!/bin/sh\nexec bash '%s' '%s' \"$@\"\n" % (WINE_RUN, os.path.join(prefix, "bin",
                                                                                    "travek-pack.exe")))
    os.chmod(wrapper, 0o755)
    result = configure(example, build, toolchain, prefix, "-DTRAVEK_PACK_EXECUTABLE=" + wrapper)
    result = run(["cmake", "--build", build], env=dict(os.environ, TRAVEK_WINEPREFIX=WINE_PREFIX))
    check(result.returncode == 0 and "Packing hello.exe" in result.stdout.decode() and "Linking" not in
          result.stdout.decode(), "build with travek-pack.exe: %s %s" % (result.stdout.decode(),
                                                                         result.stderr.decode()))
    check(read(exe) == linux_bytes, "travek-pack.exe under Wine packed other bytes than travek-pack")
    # The same folder packed by hand with Windows paths, as a Windows user writes them (Wine's Z: is /).
    windows = lambda path: "Z:" + os.path.abspath(path).replace("/", "\\")
    by_hand = os.path.join(fresh_dir("windows-paths"), "hello.exe")
    search = sorted({debian_folder(dll) for dll in RUNTIME_DLLS})
    result = run(["bash", WINE_RUN, os.path.join(prefix, "bin", "travek-pack.exe"), "build",
                  windows(os.path.join(build, "hello.travek", "app")), "--main", "libhello_main.dll", "-o",
                  windows(by_hand), "--level", "1", "--console", "--name", "Hello", "--company", "Travek examples",
                  "--version", "1.0.0.0", "--description", "Hello from a Travek launcher",
                  *[arg for folder in search for arg in ("--search-dir", windows(folder))]],
                 env=dict(os.environ, TRAVEK_WINEPREFIX=WINE_PREFIX), timeout=120)
    taken = [line for line in result.stdout.decode().splitlines() if line.startswith("travek-pack: took in ")]
    check(result.returncode == 0 and os.path.isfile(by_hand) and read(by_hand) == linux_bytes and
          taken == ["travek-pack: took in %s from %s (%s imports it)" % (dll, windows(debian_folder(dll)), importer)
                    for dll, importer in zip(RUNTIME_DLLS, ["libhello_main.dll"] * 2 + ["libgcc_s_seh-1.dll"])],
          "travek-pack.exe with Windows paths: rc %d, %r, %r, same bytes %s" % (
              result.returncode, taken, result.stderr.decode(), os.path.isfile(by_hand) and
              read(by_hand) == linux_bytes))

    # Rule: travek_add_onefile stages the main DLL, FILES and DIRECTORIES afresh, passes the options on, and packs
    # again when any of them changes, a file is added to or removed from a folder, or an option changes.
    project = os.path.join(root, "options")
    write(os.path.join(project, "data", "a.txt"), "a")
    write(os.path.join(project, "data", "skip.log"), "left out")
    write(os.path.join(project, "readme.txt"), "r1")
    shutil.copy(os.path.join(example, "hello.cpp"), os.path.join(project, "hello.cpp"))
    write(os.path.join(project, "CMakeLists.txt"),
          "cmake_minimum_required(VERSION 3.21)\nproject(options LANGUAGES CXX)\n"
          "find_package(Travek CONFIG REQUIRED)\n"
          "add_library(app_main SHARED hello.cpp)\ntarget_link_libraries(app_main PRIVATE Travek::headers)\n"
          "travek_add_onefile(app MAIN_TARGET app_main OUTPUT dist/App.exe FILES readme.txt DIRECTORIES data\n"
          "  NAME \"Options App\" COMPANY \"Zoë & Co\" VERSION 2.3.4.5 CONSOLE TARGET_DIR \"{TEMP}\\\\options_{PID}_{RANDOM}\"\n"
          "  EXCLUDE *.log STRICT LEVEL 2)\n")
    build = os.path.join(root, "options-build")
    result = configure(project, build, toolchain, prefix)
    result = run(["cmake", "--build", build]) if result.returncode == 0 else result
    exe = os.path.join(build, "dist", "App.exe")
    if not check(result.returncode == 0 and os.path.isfile(exe), "options build: %s %s" % (
            result.stdout.decode(), result.stderr.decode())):
        return
    packed = entries(packer, exe)
    check(packed_names(packed) == ["libapp_main.dll", "data\\a.txt"] + RUNTIME_DLLS + ["readme.txt"],
          "options entries: %r" % packed)
    info = pefile.PE(exe)
    strings = {k.decode(): v.decode() for table in info.FileInfo[0] if hasattr(table, "StringTable")
               for st in table.StringTable for k, v in st.entries.items()} if hasattr(info, "FileInfo") else {}
    check(strings.get("ProductName") == "Options App" and strings.get("CompanyName") == "Zoë & Co" and
          strings.get("FileVersion") == "2.3.4.5" and info.OPTIONAL_HEADER.Subsystem == 3,
          "options version block: %r, subsystem %d" % (strings, info.OPTIONAL_HEADER.Subsystem))
    steps = [  # (what changes, the change, the entries' names afterwards or None for the same)
        ("a FILES file", lambda: write(os.path.join(project, "readme.txt"), "r2"), None),
        ("a file in DIRECTORIES", lambda: write(os.path.join(project, "data", "a.txt"), "a2"), None),
        ("a file added to DIRECTORIES", lambda: write(os.path.join(project, "data", "b.txt"), "b"),
         ["libapp_main.dll", "data\\a.txt", "data\\b.txt"] + RUNTIME_DLLS + ["readme.txt"]),
        ("a file removed from DIRECTORIES", lambda: os.remove(os.path.join(project, "data", "a.txt")),
         ["libapp_main.dll", "data\\b.txt"] + RUNTIME_DLLS + ["readme.txt"]),
        ("the main DLL's source", lambda: write(os.path.join(project, "hello.cpp"), read(
            os.path.join(example, "hello.cpp")).decode() + "\n// changed\nint changed_value = 1;\n"), None),
    ]
    for what, change, names in steps:
        before = read(exe)
        change()
        result = run(["cmake", "--build", build])
        after = entries(packer, exe)
        check(result.returncode == 0 and read(exe) != before and
              (names is None or packed_names(after) == names), "after %s: rebuilt %s, %r" % (
                  what, read(exe) != before, after))
    code, lines, errors, left = run_launcher(exe, "one", "two")
    check(code == 0 and lines == [HELLO_LINE] and left == [], "App.exe: rc %d, %r, %r, left %r" % (
        code, lines, errors, left))

    # Rule: the README's quick start, as it stands there, configures with the README's line and an ONLY-mode
    # toolchain file and builds one .exe whose version is the project's 1.2.3, as 1.2.3.0.
    check(README_CONFIGURE in read(os.path.join(SOURCE_DIR, "README.md")).decode(),
          "the README does not give the configure line %r" % README_CONFIGURE)
    quick = os.path.join(root, "quick-start")
    write(os.path.join(quick, "CMakeLists.txt"), readme_block("cmake_minimum_required", "travek_add_onefile"))
    write(os.path.join(quick, "main.cpp"), readme_block("#include <travek/travek.h>", "}"))
    result = configure(quick, quick + "/build", toolchain, prefix)
    result = run(["cmake", "--build", quick + "/build"]) if result.returncode == 0 else result
    exe = os.path.join(quick, "build", "myapp.exe")
    if check(result.returncode == 0 and os.path.isfile(exe), "quick start: %s %s" % (
            result.stdout.decode(), result.stderr.decode())):
        fixed = pefile.PE(exe).VS_FIXEDFILEINFO[0]
        check((fixed.FileVersionMS, fixed.FileVersionLS) == (1 << 16 | 2, 3 << 16),
              "quick start's version: %#x %#x" % (fixed.FileVersionMS, fixed.FileVersionLS))

    # Rule: a value or an option travek_add_onefile cannot take fails when CMake configures, with a message.
    quick_lists = read(os.path.join(quick, "CMakeLists.txt")).decode()
    for i, (change, message) in enumerate([
            (("VERSION ${PROJECT_VERSION}", "VERSION 1.2.3.4.5"), 'VERSION "1.2.3.4.5" is not 1 to 4 numbers'),
            (("VERSION ${PROJECT_VERSION}", "VERSION 1.x"), 'VERSION "1.x" is not 1 to 4 numbers'),
            (("VERSION ${PROJECT_VERSION}", "VERSION 1.2.70000"), 'VERSION "1.2.70000" is not 1 to 4 numbers'),
            (("VERSION ${PROJECT_VERSION}", "VERSION ${PROJECT_VERSION} CONSOL"), "unknown arguments: CONSOL"),
            (("VERSION ${PROJECT_VERSION}", "VERSION ${PROJECT_VERSION} LEVEL 30"), 'LEVEL "30" is not a zstd level'),
            (("VERSION ${PROJECT_VERSION}", "VERSION"), "VERSION given without a value")]):
        wrong = os.path.join(root, "wrong-%d" % i)
        write(os.path.join(wrong, "CMakeLists.txt"), quick_lists.replace(*change))
        write(os.path.join(wrong, "main.cpp"), "")
        result = configure(wrong, wrong + "/build", toolchain, prefix)
        errors = " ".join(result.stderr.decode().split())
        check(result.returncode != 0 and "travek_add_onefile(myapp): " + message in errors,
              "%s: rc %d, %r" % (change[1], result.returncode, errors[-300:]))


def main():
    global HOST_BUILD, WORK, PACKER_VERSION, WINE_PREFIX
    parser = argparse.ArgumentParser()
    parser.add_argument("--host-build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--packer-version", required=True)
    parser.add_argument("--wine-prefix", required=True)
    options = parser.parse_args()
    HOST_BUILD, WORK, PACKER_VERSION = options.host_build, options.work, options.packer_version
    # The suite's one warm prefix, as scripts/test.sh names it.
    WINE_PREFIX = os.path.abspath(os.environ.get("TRAVEK_WINEPREFIX") or options.wine_prefix)
    os.makedirs(WORK, exist_ok=True)
    test_cmake_package()
    if failures:
        print("%d checks failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
