/*
 * Runs a command on a hidden console and brings back the text left there, in two halves that live
 * in different processes. run_on_console starts a copy of this program and passes it the command
 * and a result path in environment variables. The self case in that copy runs the command, then
 * saves the cells to the file, which the parent reads and deletes. The command's exit code is
 * handed on through the copy, which uses 90 to 92 for its own failures.
 */
#include "tests/target/support/console.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

std::wstring variable(const wchar_t *name) {
  const wchar_t *value = _wgetenv(name);
  return value == nullptr ? L"" : value;
}

}  // namespace

// Runs on the new console: starts the command with the console's handles,
// waits, then writes the console's cells, as UTF-16, to the result file.
SELF_CASE("run_on_console") {
  PROCESS_INFORMATION process{};
  DWORD start_error = 0;
  if (!start_process(variable(L"TRAVEK_CONSOLE_APPLICATION"), variable(L"TRAVEK_CONSOLE_COMMAND"), {}, L"",
                     GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE),
                     &process, &start_error)) {
    exit(90);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);

  HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (!GetConsoleScreenBufferInfo(console, &screen)) exit(91);
  // Covers the rows above the cursor: a width of 80 with the cursor in row 3 gives 240 cells. Rows
  // follow one another at full width, without line breaks.
  std::wstring cells(static_cast<size_t>(screen.dwSize.X) * screen.dwCursorPosition.Y, L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, 0}, &read);
  cells.resize(read);
  // If all cells are blank, npos + 1 wraps to 0 and the whole string is erased.
  cells.erase(cells.find_last_not_of(L' ') + 1);
  FILE *result = _wfopen(variable(L"TRAVEK_CONSOLE_RESULT").c_str(), L"wb");
  if (result == nullptr) exit(92);
  fwrite(cells.data(), sizeof(wchar_t), cells.size(), result);
  fclose(result);
  // Returning instead would make main report 0 and lose the command's code.
  exit(static_cast<int>(code));
}

ConsoleResult run_on_console(const std::wstring &application, const std::wstring &command_line,
                             const std::vector<std::wstring> &extra_environment) {
  static int counter = 0;
  std::wstring self = own_executable_path();
  // The process id separates test programs running side by side, the counter separates calls
  // within one.
  std::wstring result_file =
      self + L".console" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L".txt";
  std::vector<std::wstring> environment = extra_environment;
  environment.insert(environment.end(),
                     {L"TRAVEK_CONSOLE_APPLICATION=" + application, L"TRAVEK_CONSOLE_COMMAND=" + command_line,
                      L"TRAVEK_CONSOLE_RESULT=" + result_file});
  std::wstring block = environment_block(environment);
  std::wstring line = L"\"" + self + L"\" --case run_on_console";
  // No standard handles are set, so the copy gets those of its new console.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ConsoleResult result;
  // A console of its own, without a window: its cells can be read back.
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                      block.data(), nullptr, &startup, &process)) {
    result.exit_code = 0xFFFFFFFF;
    return result;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.exit_code = code;
  // When the copy stopped before writing, there is no file and the text stays empty.
  std::string cells = read_file(result_file);
  result.text.assign(reinterpret_cast<const wchar_t *>(cells.data()), cells.size() / sizeof(wchar_t));
  DeleteFileW(result_file.c_str());
  return result;
}
