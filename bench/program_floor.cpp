// The floor of a run whose main program is an executable: the least a
// program that starts an executable and waits for it must do. It starts the
// program with its quoted path and the same command line tail, waits and
// ends with its exit code.
// usage: program_floor PROGRAM.exe [ARGS...]
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) return 2;
  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\"";
  for (int i = 2; i < argc; ++i) line += L" \"" + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 3;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
