// A main DLL that reports what it received and does what the environment of
// the test asks: an exit code, a pause, ignoring Ctrl+C, starting the
// launcher again.
#include <windows.h>

#include <psapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "tests/target/end_to_end/report_format.h"

#ifdef PROBE_WITH_DEPENDENCY
// The call in run_code makes this a load-time import, so without the dependency this DLL fails to
// load and run_code never starts.
extern "C" __declspec(dllimport) int dependency_value();
#endif
#ifdef PROBE_WITH_MIDDLE
extern "C" __declspec(dllimport) int middle_value();
#endif

namespace {

// Unset, empty and overlong variables all come back as an empty string, which callers take as "not
// asked for".
std::wstring variable(const wchar_t *name) {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);  // length without the NUL; 0 when unset
  return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value, length);
}

// The tests cut each line at its first '=', so a key must not contain one; the value may.
void report(const char *key, const std::wstring &value) { printf("%s=%s\n", key, escape_report_value(value).c_str()); }

// Every file below folder, relative names, with size and content hash.
void report_files(const std::wstring &folder, const std::wstring &prefix) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  // Names are collected first, so the search handle is closed before the recursion opens one for
  // the next level.
  std::vector<std::wstring> names;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (const std::wstring &name : names) {
    std::wstring path = folder + L"\\" + name;
    std::wstring relative = prefix.empty() ? name : prefix + L"\\" + name;
    if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
      report_files(path, relative);
      continue;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The hash of no bytes seeds the chain, so an empty file reports size 0 and that seed.
    uint64_t hash = content_hash(nullptr, 0), size = 0;
    char chunk[65536];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      hash = content_hash(chunk, got, hash);
      size += got;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    printf("file %s=%llu %016llx\n", escape_report_value(relative).c_str(), static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(hash));
  }
}

// Whether the parent instance has loaded shell32 by the time the application
// runs: "1", "0", or empty when its modules cannot be listed.
std::wstring parent_has_shell32() {
  DWORD parent_id = wcstoul(variable(L"TRAVEK_ONEFILE_PARENT").c_str(), nullptr, 10);
  HANDLE parent = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, parent_id);
  if (parent == nullptr) return L"";
  HMODULE modules[1024];
  DWORD bytes = 0;  // the size all handles need, which may be more than given
  std::wstring found;
  if (K32EnumProcessModules(parent, modules, sizeof modules, &bytes)) {
    found = L"0";
    // bytes can exceed the array when there are more than 1024 modules, so both limits are needed
    // to stay inside it.
    for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i) {
      wchar_t name[MAX_PATH];
      if (K32GetModuleBaseNameW(parent, modules[i], name, MAX_PATH) && _wcsicmp(name, L"shell32.dll") == 0)
        found = L"1";
    }
  }
  CloseHandle(parent);
  return found;
}

// Runs the launcher to its end and returns its exit code, or -1 if it could not be started. The
// variables are changed in this process because the nested start inherits its environment.
int relaunch(const wchar_t *launcher) {
  std::wstring line = L"\"" + std::wstring(launcher) + L"\" nested";
  // Without this the nested application would relaunch as well, and so on without end.
  SetEnvironmentVariableW(L"PROBE_RELAUNCH", nullptr);
  // Another run's identity: the nested start looks for a folder that was never made.
  std::wstring random = variable(L"PROBE_RELAUNCH_RANDOM");
  if (!random.empty()) SetEnvironmentVariableW(L"TRAVEK_ONEFILE_RANDOM", random.c_str());
  // The change also holds for this instance: run_code reads the variable after the relaunch, so
  // the outer run returns 0 too.
  SetEnvironmentVariableW(L"PROBE_EXIT_CODE", L"0");
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  // Inherited handles put the nested report into the same output stream. CreateProcessW may write
  // to the command line, hence the mutable buffer.
  if (!CreateProcessW(launcher, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return -1;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int argument_count, wchar_t **arguments, const wchar_t *main_dll_path) {
  if (variable(L"PROBE_IGNORE_INTERRUPT") == L"1") SetConsoleCtrlHandler(nullptr, TRUE);
  // The marker is written and closed before the report and the wait, so another process can read
  // it while this one sleeps.
  std::wstring marker = variable(L"PROBE_MARKER");
  if (!marker.empty()) {
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    std::string text = escape_report_value(main_dll_path);
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  printf("argc=%d\n", argument_count);
  for (int i = 0; i < argument_count; ++i) {
    char key[32];
    snprintf(key, sizeof key, "argv[%d]", i);
    report(key, arguments[i]);
  }
  report("dll", main_dll_path);
  report("command_line", GetCommandLineW());
  if (variable(L"PROBE_PARENT_MODULES") == L"1") report("parent_shell32", parent_has_shell32());
  for (const wchar_t *name : {L"TRAVEK_ONEFILE_PARENT", L"TRAVEK_ONEFILE_START", L"TRAVEK_ONEFILE_TIME_US",
                              L"TRAVEK_ONEFILE_RANDOM", L"TRAVEK_ONEFILE_DIRECTORY", L"TRAVEK_ORIGINAL_ARGV0"}) {
    printf("env %ls=%s\n", name, escape_report_value(variable(name)).c_str());
  }
#ifdef PROBE_WITH_DEPENDENCY
  printf("dependency=%d\n", dependency_value());
#endif
#ifdef PROBE_WITH_MIDDLE
  printf("middle=%d\n", middle_value());
#endif
  if (variable(L"PROBE_LIST_FILES") == L"1") {
    std::wstring folder = main_dll_path;
    // Cutting at the last backslash turns "...\onefile_x\main.dll" into "...\onefile_x", the
    // folder whose files are listed.
    report_files(folder.substr(0, folder.rfind(L'\\')), L"");
  }
  // What this instance printed goes out before the second start prints.
  fflush(stdout);
  // relaunch runs before printf writes, so the nested report comes first and this line follows it.
  if (variable(L"PROBE_RELAUNCH") == L"1") printf("relaunch=%d\n", relaunch(arguments[0]));
  fflush(stdout);
  std::wstring wait = variable(L"PROBE_WAIT_MS");
  if (!wait.empty()) Sleep(wcstoul(wait.c_str(), nullptr, 10));
  // Base 0 accepts decimal and 0x forms, and an unset variable gives 0. Codes above 0x7FFFFFFF
  // keep their 32 bits through the cast: 3221225786 becomes -1073741510, which is still 0xC000013A
  // as an exit code.
  return static_cast<int>(wcstoul(variable(L"PROBE_EXIT_CODE").c_str(), nullptr, 0));
}
