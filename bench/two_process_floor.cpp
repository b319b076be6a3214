// The floor of a whole run of two processes: the least a program that starts
// itself once, whose child loads the main DLL, must do. The first instance
// starts its own executable again with the same command line tail, as the
// launcher does, waits and ends with the child's exit code; the child loads
// the DLL and calls run_code. The first instance sets TRAVEK_ONEFILE_PARENT,
// so that the bench's probe DLL does the same work in both programs.
// With --list DIR the first instance also lists every folder below DIR on a
// thread while its child starts, as a warm start checks its kept folder, and
// the child loads the DLL only once the listing has ended.
// Built twice by bench/CMakeLists.txt: as a console program, and as a GUI
// program with the launcher's manifest, as the launcher is built.
// usage: two_process_floor [--list DIR] MAIN.dll [ARGS...]
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

using RunCode = int (*)(int, wchar_t **, const wchar_t *);

namespace {

// The child's mark: the value of the handle of the event it waits for, or 0.
constexpr const wchar_t *kChildVariable = L"BENCH_FLOOR_CHILD";

int run_child(int argc, wchar_t **argv, HANDLE listed) {
  if (listed != nullptr) WaitForSingleObject(listed, INFINITE);
  HMODULE dll = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return 2;
  RunCode run_code = reinterpret_cast<RunCode>(GetProcAddress(dll, "run_code"));
  return run_code ? run_code(argc, argv, argv[1]) : 2;
}

void list_folder(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t *name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) list_folder(folder + L"\\" + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

DWORD WINAPI list_on_thread(void *folder) {
  list_folder(static_cast<const wchar_t *>(folder));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  const wchar_t *listed_folder = nullptr;
  if (argc >= 3 && wcscmp(argv[1], L"--list") == 0) {
    listed_folder = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) return 2;
  wchar_t child_mark[32];
  if (GetEnvironmentVariableW(kChildVariable, child_mark, 32) != 0) {  // length without the NUL
    return run_child(argc, argv, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(child_mark, nullptr, 10))));
  }
  HANDLE listed = nullptr;
  HANDLE lister = nullptr;
  if (listed_folder != nullptr) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    listed = CreateEventW(&inherited, TRUE, FALSE, nullptr);
    if (listed == nullptr) return 3;
    lister = CreateThread(nullptr, 0, list_on_thread, const_cast<wchar_t *>(listed_folder), 0, nullptr);
    if (lister == nullptr) return 3;
  }
  swprintf(child_mark, 32, L"%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(listed)));
  SetEnvironmentVariableW(kChildVariable, child_mark);
  wchar_t parent[16];
  swprintf(parent, 16, L"%lu", GetCurrentProcessId());
  SetEnvironmentVariableW(L"TRAVEK_ONEFILE_PARENT", parent);
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);  // length without the NUL; MAX_PATH when cut
  if (length == 0 || length >= MAX_PATH) return 2;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path, GetCommandLineW(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return 3;
  }
  CloseHandle(process.hThread);
  if (lister != nullptr) {
    WaitForSingleObject(lister, INFINITE);
    CloseHandle(lister);
    SetEvent(listed);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
