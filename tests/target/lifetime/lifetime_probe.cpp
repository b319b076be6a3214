// The main DLL of the lifetime launchers: it says that it ran, writes its
// process id and main DLL path into LIFE_MARKER (whole, under a temporary
// name first), and then does what the environment asks: start a helper it
// never waits for, start its own launcher again and end soon after, wait,
// end with a given code. The instance started again opens a payload file at
// once and again 1.5 s later.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

std::wstring variable(const wchar_t *name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);  // length without the NUL; 4096 or more: too long
  return length == 0 || length >= 4096 ? std::wstring() : std::wstring(value, length);
}

void write_marker(const std::wstring &marker, const wchar_t *main_dll_path) {
  std::wstring partial = marker + L".part";
  char text[8192];
  int length = snprintf(text, sizeof text, "pid=%lu\r\ndll=%ls\r\n", GetCurrentProcessId(), main_dll_path);
  if (length < 0 || length >= int(sizeof text)) return;
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, DWORD(length), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Started with no handle of this process, so that it holds nothing of the run.
void start_helper(const std::wstring &command_line) {
  std::wstring line = command_line;
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// As an application that restarts itself: its own launcher again, handles
// inherited, not waited for.
void restart(const wchar_t *launcher) {
  std::wstring line = L"\"" + std::wstring(launcher) + L"\" restarted";
  SetEnvironmentVariableW(L"LIFE_RESTART", nullptr);
  SetEnvironmentVariableW(L"LIFE_MARKER", nullptr);
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  if (CreateProcessW(launcher, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

bool open_payload_file(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char first = 0;
  DWORD got = 0;
  bool read = ReadFile(file, &first, 1, &got, nullptr) && got == 1 && first == 'n';
  CloseHandle(file);
  return read;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argument_count, wchar_t **arguments, const wchar_t *main_dll_path) {
  bool restarted = argument_count > 1 && wcscmp(arguments[1], L"restarted") == 0;
  printf(restarted ? "restarted ran\n" : "probe ran\n");
  fflush(stdout);
  if (restarted) {
    std::wstring folder = main_dll_path;
    std::wstring data = folder.substr(0, folder.rfind(L'\\')) + L"\\data\\notes.txt";
    printf("first_open=%d\n", open_payload_file(data));
    fflush(stdout);
    Sleep(1500);
    printf("second_open=%d\n", open_payload_file(data));
    fflush(stdout);
    return 0;
  }
  std::wstring marker = variable(L"LIFE_MARKER");
  std::wstring helper = variable(L"LIFE_HELPER");
  if (!helper.empty()) start_helper(helper);
  if (!marker.empty()) write_marker(marker, main_dll_path);
  if (variable(L"LIFE_RESTART") == L"1") {
    restart(arguments[0]);
    Sleep(700);
    return 0;
  }
  std::wstring wait = variable(L"LIFE_WAIT_MS");
  if (!wait.empty()) Sleep(wcstoul(wait.c_str(), nullptr, 10));
  return int(wcstoul(variable(L"LIFE_EXIT_CODE").c_str(), nullptr, 0));
}
