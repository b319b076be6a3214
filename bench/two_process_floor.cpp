// The floor of a whole run of two processes: the least a program that starts
// itself once, whose child loads the main DLL, must do. The first instance
// starts its own executable again with the same command line tail, as the
// launcher does, waits and ends with the child's exit code; the child loads
// the DLL and calls run_code. The first instance sets TRAVEK_ONEFILE_PARENT,
// so that the bench's probe DLL does the same work in both programs.
// usage: two_process_floor MAIN.dll [ARGS...]
#include <windows.h>

#include <stdio.h>

using RunCode = int (*)(int, wchar_t **, const wchar_t *);

namespace {

constexpr const wchar_t *kChildVariable = L"BENCH_FLOOR_CHILD";

int run_child(int argc, wchar_t **argv) {
  HMODULE dll = LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!dll) return 2;
  RunCode run_code = reinterpret_cast<RunCode>(GetProcAddress(dll, "run_code"));
  return run_code ? run_code(argc, argv, argv[1]) : 2;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) return 2;
  if (GetEnvironmentVariableW(kChildVariable, nullptr, 0) != 0) return run_child(argc, argv);
  SetEnvironmentVariableW(kChildVariable, L"1");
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
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
