#!/usr/bin/env python3
"""Checks a freshly built launcher's import table and manifest identity.

The loader resolves every load-time import before the entry point runs: one
function that a supported Windows lacks, and the launcher does not start
there at all, with the loader's dialog. So the launcher imports only the
functions below, each of which Windows Vista has; whatever newer Windows
adds is looked up at run time. A change to this list is a change to the
systems the launcher starts on: check the new function on Vista first.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# kernel32: every one present since Windows XP; the slim reader/writer lock,
# the condition variables, CompareStringOrdinal, the file information calls by handle and
# GetVolumeInformationByHandleW since Vista.
KERNEL32 = """
    AcquireSRWLockExclusive CloseHandle CompareStringOrdinal CreateDirectoryW CreateFileW CreateProcessW CreateThread
    DeleteCriticalSection DeleteFileW EnterCriticalSection ExitProcess ExitThread FindClose FindFirstFileExW FindNextFileW
    FormatMessageW GetCommandLineW GetConsoleMode GetCurrentProcess GetCurrentProcessId GetEnvironmentVariableW
    GetExitCodeProcess GetFileAttributesW GetFileInformationByHandle GetFileInformationByHandleEx GetFullPathNameW
    GetLastError GetProcessTimes GetVolumeInformationByHandleW
    GetModuleFileNameW GetModuleHandleA GetProcAddress GetShortPathNameW GetStartupInfoW GetStdHandle
    GetSystemDirectoryW GetSystemTimeAsFileTime GetWindowsDirectoryW InitializeCriticalSection IsDBCSLeadByteEx
    LeaveCriticalSection LoadLibraryExW LocalFree MoveFileExW MultiByteToWideChar OpenProcess QueryPerformanceCounter
    ReadFile
    ReleaseSRWLockExclusive RemoveDirectoryW SetConsoleCtrlHandler SetDllDirectoryW SetEnvironmentVariableW
    SetFileInformationByHandle SetLastError SetUnhandledExceptionFilter Sleep
    SleepConditionVariableSRW WakeAllConditionVariable WakeConditionVariable
    TerminateProcess TlsGetValue VirtualProtect VirtualQuery WaitForSingleObject WideCharToMultiByte
    WriteConsoleW WriteFile
    CreateEventW CreateFileMappingW GetFileSizeEx GetFileType GetModuleHandleW MapViewOfFile SetEvent UnmapViewOfFile
    AssignProcessToJobObject CreateJobObjectW CreateThread GetCurrentThread SetInformationJobObject
    SetThreadPriority
    DuplicateHandle WaitForMultipleObjects
    CreateIoCompletionPort GetQueuedCompletionStatus QueryInformationJobObject TerminateJobObject ResumeThread
"""
# msvcrt.dll: the system's own C runtime, the same exports on every Windows
# from XP on. abort, signal and the formatted output come from the start-up
# code of the mingw-w64 runtime (its reports of a failed relocation and of
# an unhandled exception), never from the launcher's own code.
MSVCRT = """
    __C_specific_handler ___lc_codepage_func ___mb_cur_max_func __argc __iob_func __set_app_type
    __setusermatherr __wargv __wgetmainargs __winitenv _amsg_exit _cexit _commode _errno _fmode _initterm
    _onexit _vsnwprintf _wcmdln _wcsdup _wcsicmp _wcsnicmp abort calloc exit fflush fprintf fputc free fwrite iswctype
    localeconv malloc mbstowcs memcmp memcpy memmove memset signal strerror strlen strncmp vfprintf wcscmp wcslen
    wcschr wcsncmp wcspbrk wcsrchr wcstol
"""
VISTA_IMPORTS = {"KERNEL32.dll": set(KERNEL32.split()), "msvcrt.dll": set(MSVCRT.split())}

# The identity that the table of image settings gives, with the name that
# the documented manifest schema requires of an application's identity.
IDENTITY = '<assemblyIdentity type="win32" name="Travek.Launcher" version="1.0.0.0"/>'

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message)


def imports_of(objdump, exe):
    """{dll: {function, ...}} from the import table."""
    text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    imports, dll = {}, None
    for line in text.splitlines():
        if line.strip().startswith("DLL Name:"):
            dll = line.split(":", 1)[1].strip()
            imports[dll] = set()
            continue
        if dll is None:
            continue
        entry = re.match(r"^\t[0-9a-f]+\t\s*\d+\s+(\S+)$", line)
        if entry:
            imports[dll].add(entry.group(1))
        elif not line.strip():
            dll = None  # a blank line ends a DLL's functions
    return imports


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packer", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--main-dll", required=True, help="any DLL, to stand for the application")
    parser.add_argument("--work", required=True)
    arguments = parser.parse_args()

    shutil.rmtree(arguments.work, ignore_errors=True)
    app = os.path.join(arguments.work, "app")
    os.makedirs(app)
    shutil.copyfile(arguments.main_dll, os.path.join(app, "main.dll"))
    exe = os.path.join(arguments.work, "launcher.exe")
    subprocess.run([arguments.packer, "build", app, "--main", "main.dll", "-o", exe, "--quiet"], check=True)

    # Rule: the import table names exactly the listed functions.
    imports = imports_of(arguments.objdump, exe)
    check(sorted(imports) == sorted(VISTA_IMPORTS), "imported DLLs %r" % sorted(imports))
    for dll, functions in sorted(imports.items()):
        listed = VISTA_IMPORTS.get(dll, set())
        for name in sorted(functions - listed):
            check(False, "%s!%s is imported but not listed: does Windows Vista have it?" % (dll, name))
        for name in sorted(listed - functions):
            check(False, "%s!%s is listed but no longer imported: take it off the list" % (dll, name))
    for dll, functions in sorted(imports.items()):
        print("%s: %d functions" % (dll, len(functions)))

    # Rule: the manifest's own identity is type, name and version alone.
    manifest = subprocess.run(["wrestool", "-x", "--raw", "--type=24", "--name=1", "--language=0", exe],
                              check=True, capture_output=True).stdout.decode()
    own_identity = re.search(r"<assemblyIdentity[^>]*>", manifest)
    check(own_identity is not None and own_identity.group(0) == IDENTITY,
          "manifest identity %r" % (own_identity.group(0) if own_identity else None))

    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
