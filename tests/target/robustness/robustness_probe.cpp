// The main DLL of the robustness launchers: it says that it ran, tells the
// driver its process id and where it was loaded from (the marker file, written
// whole under a temporary name, then renamed), and then does what the
// environment asks: ignore Ctrl+C, wait, end with a given code.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

bool variable(const wchar_t *name, wchar_t *value, DWORD units) {
  DWORD length = GetEnvironmentVariableW(name, value, units);  // length without the NUL; units or more: too long
  return length > 0 && length < units;
}

void write_marker(const wchar_t *marker, const wchar_t *main_dll_path) {
  wchar_t partial[MAX_PATH + 16];
  if (_snwprintf(partial, MAX_PATH + 16, L"%ls.part", marker) < 0) return;
  char text[8192];
  int length = snprintf(text, sizeof text, "pid=%lu\r\ndll=%ls\r\n", GetCurrentProcessId(), main_dll_path);
  if (length < 0 || length >= int(sizeof text)) return;
  HANDLE file = CreateFileW(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, DWORD(length), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial, marker, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *main_dll_path) {
  wchar_t value[MAX_PATH];
  if (variable(L"PROBE_IGNORE_INTERRUPT", value, MAX_PATH) && value[0] == L'1') SetConsoleCtrlHandler(nullptr, TRUE);
  // Out before the marker: a driver that kills the application on seeing
  // the marker still finds the line.
  printf("probe ran\n");
  fflush(stdout);
  if (variable(L"PROBE_MARKER", value, MAX_PATH)) write_marker(value, main_dll_path);
  if (variable(L"PROBE_WAIT_MS", value, MAX_PATH)) Sleep(wcstoul(value, nullptr, 10));
  return variable(L"PROBE_EXIT_CODE", value, MAX_PATH) ? int(wcstoul(value, nullptr, 0)) : 0;
}
