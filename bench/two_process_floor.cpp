// The floor of a whole run of two processes: the least a program that starts
// itself once, whose child loads the main DLL, must do. The first instance
// starts its own executable again with the same command line tail, as the
// launcher does, waits and ends with the child's exit code; the child loads
// the DLL and calls run_code. The first instance sets TRAVEK_ONEFILE_PARENT,
// so that the bench's probe DLL does the same work in both programs.
// With --list FOLDERS the first instance also lists the folders named in the
// file FOLDERS on a thread while its child starts, as a warm start checks its
// kept folder, and the child loads the DLL only once the listing has ended.
// Each line of FOLDERS is "COUNT PATH": a folder's listing ends once it has
// shown COUNT files, as the launcher's ends once every packed file is found.
// Built twice by bench/CMakeLists.txt: as a console program, and as a GUI
// program with the launcher's manifest, as the launcher is built.
// usage: two_process_floor [--list FOLDERS] MAIN.dll [ARGS...]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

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

void list_folder(const std::wstring &folder, unsigned long files) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  unsigned long seen = 0;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ++seen == files) break;
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// The file of folders read and each folder listed, one after another.
DWORD WINAPI list_on_thread(void *folders) {
  HANDLE file = CreateFileW(static_cast<const wchar_t *>(folders), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::vector<char> text(1 << 20);
  DWORD length = 0;
  BOOL read = ReadFile(file, text.data(), DWORD(text.size() - 1), &length, nullptr);  // length: the bytes read
  CloseHandle(file);
  if (!read) return 1;
  text[length] = '\0';
  for (char *line = text.data(); *line != '\0';) {
    char *end = line + strcspn(line, "\r\n");
    char *path = nullptr;
    unsigned long files = strtoul(line, &path, 10);
    while (path < end && *path == ' ') ++path;
    wchar_t folder[MAX_PATH];
    int units = MultiByteToWideChar(CP_UTF8, 0, path, int(end - path), folder, MAX_PATH - 1);  // units written
    if (units > 0) list_folder(std::wstring(folder, size_t(units)), files);
    line = end + strspn(end, "\r\n");
  }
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
