// The main program of the main-program launchers, a console executable: it
// reports what it was given (its command line as the system holds it, each
// argument, its current directory, the launcher's variables, any run
// identity) and then does what the environment asks: copy its standard
// input, write a marker with its id and path, start itself again or a helper
// from its folder and end, start a helper that leaves the job, wait, end with
// a given code. Each text goes out as hex of its UTF-16 units, so that no
// code page stands between the program and the test.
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

bool variable_set(const wchar_t *name) { return GetEnvironmentVariableW(name, nullptr, 0) != 0; }

void print_hex(const char *key, const std::wstring &text) {
  printf("%s=", key);
  for (wchar_t unit : text) printf("%04x", unsigned(unit));
  printf("\n");
}

std::wstring own_path() {
  wchar_t path[4096];
  DWORD length = GetModuleFileNameW(nullptr, path, 4096);  // length without the NUL; 4096 when cut
  return std::wstring(path, length);
}

std::wstring folder_of(const std::wstring &path) { return path.substr(0, path.rfind(L'\\')); }

void write_marker(const std::wstring &marker) {
  std::wstring partial = marker + L".part";
  char text[8192];
  int length = snprintf(text, sizeof text, "pid=%lu\r\nexe=%ls\r\n", GetCurrentProcessId(), own_path().c_str());
  if (length < 0 || length >= int(sizeof text)) return;
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text, DWORD(length), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// A process of the application: the standard handles inherited, not waited for.
bool start(const std::wstring &application, const std::wstring &arguments, DWORD flags) {
  std::wstring line = L"\"" + application + L"\" " + arguments;
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

bool read_payload_file() {
  std::wstring path = folder_of(own_path()) + L"\\data\\notes.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char first = 0;
  DWORD got = 0;
  bool read = ReadFile(file, &first, 1, &got, nullptr) && got == 1 && first == 'n';
  CloseHandle(file);
  return read;
}

// A later process of the application, in the same job: it reads a payload
// file a while after the first process has ended.
int run_later_process(const char *name) {
  Sleep(1500);
  printf("%s_read=%d\n", name, read_payload_file());
  fflush(stdout);
  return 0;
}

void report_given(int argc, wchar_t **argv) {
  print_hex("command_line", GetCommandLineW());
  printf("argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) print_hex("arg", argv[i]);
  wchar_t directory[4096];
  DWORD length = GetCurrentDirectoryW(4096, directory);  // length without the NUL; more than 4096: too long
  print_hex("cwd", std::wstring(directory, length < 4096 ? length : 0));
  print_hex("exe", own_path());
  print_hex("onefile_directory", variable(L"TRAVEK_ONEFILE_DIRECTORY"));
  print_hex("original_argv0", variable(L"TRAVEK_ORIGINAL_ARGV0"));
  const wchar_t *identity[] = {L"TRAVEK_ONEFILE_PARENT", L"TRAVEK_ONEFILE_TIME_US", L"TRAVEK_ONEFILE_RANDOM",
                               L"TRAVEK_ONEFILE_START",  L"TRAVEK_ONEFILE_DEPTH",   L"TRAVEK_ONEFILE_RELEASE"};
  int seen = 0;
  for (const wchar_t *name : identity) seen += variable_set(name);
  printf("identity_variables=%d\n", seen);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc > 1 && wcscmp(argv[1], L"--restarted") == 0) return run_later_process("restarted");
  if (argc > 1 && wcscmp(argv[1], L"--helper") == 0) return run_later_process("helper");
  report_given(argc, argv);
  if (variable(L"PROBE_ECHO_INPUT") == L"1") {
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) fwrite(buffer, 1, got, stdout);
    fprintf(stderr, "probe error line\n");
  }
  fflush(stdout);
  // A program that lets Ctrl+C pass it by.
  if (variable(L"PROBE_IGNORE_INTERRUPT") == L"1") SetConsoleCtrlHandler(nullptr, TRUE);
  std::wstring marker = variable(L"PROBE_MARKER");
  if (!marker.empty()) write_marker(marker);
  // Again from its folder, or a helper from there: each stays in the job.
  if (variable(L"PROBE_RESTART") == L"1") start(own_path(), L"--restarted", 0);
  if (variable(L"PROBE_HELPER") == L"1") start(own_path(), L"--helper", 0);
  // A helper from elsewhere that leaves the job.
  std::wstring outliving = variable(L"PROBE_BREAKAWAY_HELPER");
  if (!outliving.empty())
    printf("breakaway_started=%d\n", start(outliving, L"--case helper", CREATE_BREAKAWAY_FROM_JOB));
  fflush(stdout);
  std::wstring wait = variable(L"PROBE_WAIT_MS");
  if (!wait.empty()) Sleep(wcstoul(wait.c_str(), nullptr, 10));
  return int(wcstoul(variable(L"PROBE_EXIT_CODE").c_str(), nullptr, 0));
}
