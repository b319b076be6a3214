// Starts one Windows program the way a user's shell does (CreateProcessW,
// same console, inherited streams) and prints when it was started and when it
// ended, as FILETIME counts, and its exit code.
// usage: bench_driver [NAME=VALUE ...] -- APPLICATION [ARGS...]
#include <windows.h>

#include <stdio.h>

#include <string>

namespace {

unsigned long long now() {
  FILETIME time;
  GetSystemTimePreciseAsFileTime(&time);
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  int i = 1;
  for (; i < argc && wcscmp(argv[i], L"--") != 0; ++i) {
    std::wstring change = argv[i];
    size_t equals = change.find(L'=');
    if (equals == std::wstring::npos) return 2;
    SetEnvironmentVariableW(change.substr(0, equals).c_str(), change.substr(equals + 1).c_str());
  }
  if (++i >= argc) return 2;
  std::wstring line;
  for (int j = i; j < argc; ++j) line += (j > i ? L" \"" : L"\"") + std::wstring(argv[j]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  unsigned long long started = now();
  if (!CreateProcessW(argv[i], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 3;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  unsigned long long ended = now();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  printf("driver_start=%llu\ndriver_end=%llu\nexit_code=%lu\n", started, ended, code);
  return 0;
}
