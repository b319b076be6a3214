// The main DLL of the identity launchers. It prints what it ran from and
// then does what its first argument asks: "restart" starts its own launcher
// again and returns at once, as an updater does; "chain" starts cmd.exe,
// which starts the launcher again as "nested", and waits for it; "restarted"
// and "nested" say whether their payload file opens and how many run folders
// the temporary folder holds.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

std::wstring folder_of(const wchar_t *path) {
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\'));
}

bool payload_file_opens(const wchar_t *main_dll_path) {
  std::wstring data = folder_of(main_dll_path) + L"\\data\\notes.txt";
  HANDLE file = CreateFileW(data.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char first = 0;
  DWORD got = 0;
  bool read = ReadFile(file, &first, 1, &got, nullptr) && got == 1 && first == 'n';
  CloseHandle(file);
  return read;
}

// The run folders (not their marks) in the temporary folder.
int run_folders() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH + 1);  // without the NUL; too long: the size
  if (length == 0 || length > MAX_PATH) return -1;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((std::wstring(temp) + L"\\onefile_*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) ++count;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

bool start(const wchar_t *application, std::wstring line, bool wait) {
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  if (wait) WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argument_count, wchar_t **arguments, const wchar_t *main_dll_path) {
  std::wstring role = argument_count > 1 ? arguments[1] : L"";
  printf("%ls ran from %ls\n", role.empty() ? L"probe" : role.c_str(), folder_of(main_dll_path).c_str());
  fflush(stdout);
  std::wstring launcher = L"\"" + std::wstring(arguments[0]) + L"\"";
  if (role == L"restart") {
    start(arguments[0], launcher + L" restarted", false);
    return 0;
  }
  if (role == L"chain") {
    wchar_t shell[MAX_PATH + 1];
    UINT length = GetSystemDirectoryW(shell, MAX_PATH + 1);  // without the NUL; too long: the size
    if (length == 0 || length > MAX_PATH - 8) return 4;
    std::wstring cmd = std::wstring(shell) + L"\\cmd.exe";
    return start(cmd.c_str(), L"cmd.exe /c \"" + launcher + L" nested\"", true) ? 0 : 5;
  }
  if (role == L"restarted" || role == L"nested") {
    printf("%ls files=%d folders=%d\n", role.c_str(), payload_file_opens(main_dll_path), run_folders());
    fflush(stdout);
  }
  wchar_t wait[32];
  DWORD length = GetEnvironmentVariableW(L"IDENTITY_WAIT_MS", wait, 32);  // without the NUL; too long: the size
  if (length > 0 && length < 32) Sleep(wcstoul(wait, nullptr, 10));
  return 0;
}
