#include "launcher/child_launch.h"

#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "launcher/cleanup.h"
#include "paths/run_identity.h"

wchar_t child_command_line[kChildCommandLineUnits];

namespace {

wchar_t program_directory[kProgramDirectoryUnits];
wchar_t launch_path[kLaunchPathUnits];

void fill_launch_path() {
  if (launch_path[0] != L'\0') return;
  // Returns the length without the NUL; 0 on failure, the size when the path
  // was cut (a cut path would start some other file, or none).
  DWORD length = GetModuleFileNameW(nullptr, launch_path, kLaunchPathUnits);
  if (length == 0 || length >= kLaunchPathUnits) silent_guard();
}

STARTUPINFOW make_startup_information() {
  // The child writes to the very streams the parent was given.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return startup;
}

// Appends into the command line from a known end, one unit at a time.
struct CommandLineWriter {
  size_t end;
  void put(wchar_t unit) {
    if (end + 1 >= kChildCommandLineUnits) silent_guard();
    child_command_line[end++] = unit;
    child_command_line[end] = L'\0';
  }
  void put_backslashes(size_t count) {
    for (size_t i = 0; i < count; ++i) put(L'\\');
  }
};

bool needs_quotes(const wchar_t *argument) {
  return argument[0] == L'\0' || wcspbrk(argument, L" \t\n\v\"") != nullptr;
}

}  // namespace

void set_child_environment() {
  fill_reported_own_path();
  program_directory[0] = L'\0';
  append_wide_string(program_directory, reported_own_path, kProgramDirectoryUnits);
  wchar_t *last_backslash = wcsrchr(program_directory, L'\\');
  if (last_backslash != nullptr) *last_backslash = L'\0';

  set_environment_value(kDirectoryVariable, program_directory);
  set_environment_value(kOriginalArgv0Variable, program_arguments[0]);
}

// Quotes the way the system's own command-line split reads it back:
// backslashes are doubled only in front of a double quote, and every double
// quote of the argument gets one backslash.
void append_child_argument(const wchar_t *argument) {
  CommandLineWriter writer{wcslen(child_command_line)};
  if (!needs_quotes(argument)) {
    for (const wchar_t *unit = argument; *unit != L'\0'; ++unit) writer.put(*unit);
    return;
  }
  writer.put(L'"');
  size_t pending_backslashes = 0;
  for (const wchar_t *unit = argument;; ++unit) {
    if (*unit == L'\\') {
      ++pending_backslashes;
      continue;
    }
    if (*unit == L'\0') {
      writer.put_backslashes(2 * pending_backslashes);
      break;
    }
    writer.put_backslashes(*unit == L'"' ? 2 * pending_backslashes + 1 : pending_backslashes);
    writer.put(*unit);
    pending_backslashes = 0;
  }
  writer.put(L'"');
}

void build_child_command_line() {
  // The system's own split of the command line, not the run-time library's.
  fill_launch_path();
  int count = 0;
  LPWSTR *arguments = system_calls.command_line_to_argv(GetCommandLineW(), &count);
  if (arguments == nullptr) fail_with_system_error("Error, couldn't launch child", GetLastError());

  child_command_line[0] = L'\0';
  for (int index = 0; index < count; ++index) {
    if (index > 0) append_wide_string(child_command_line, L" ", kChildCommandLineUnits);
    append_child_argument(index == 0 ? launch_path : arguments[index]);
  }
  LocalFree(arguments);
}

int run_child_instance() {
  set_child_environment();
  fill_launch_path();
  STARTUPINFOW startup = make_startup_information();
  build_child_command_line();

  // Started and published under the lock: a console event either comes
  // first, and no child is started, or finds the child to stop.
  lock_unless_interrupted();
  PROCESS_INFORMATION process = {};
  if (!system_calls.create_process(launch_path, child_command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, &startup, &process)) {
    DWORD error = GetLastError();
    unlock_interruption();
    fail_with_system_error("Error, couldn't launch child", error);
  }
  child_process_handle = process.hProcess;
  unlock_interruption();
  CloseHandle(process.hThread);

  // Without the lock, so that a console event's clean-up can stop the child.
  WaitForSingleObject(process.hProcess, INFINITE);

  lock_interruption();
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child_process_handle, &exit_code)) exit_code = 1;
  CloseHandle(child_process_handle);
  child_process_handle = nullptr;
  unlock_interruption();

  cleanup_child_and_directory();
  return static_cast<int>(exit_code);
}
