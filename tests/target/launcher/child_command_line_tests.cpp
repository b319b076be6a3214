#include <doctest/doctest.h>

#include <windows.h>

#include <shellapi.h>
#include <string>
#include <vector>

#include "launcher/child_launch.h"
#include "tests/target/support/self_case.h"

namespace {

std::vector<std::wstring> system_split(const std::wstring &line) {
  int count = 0;
  LPWSTR *arguments = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result(arguments + 1, arguments + count);
  LocalFree(arguments);
  return result;
}

struct TailCase {
  const wchar_t *parent_line;
  const wchar_t *tail;
};

}  // namespace

// The first argument ends at the first blank or tab outside quotes; a quote
// toggles quoting and a backslash escapes nothing. The rest of the line is the
// tail, kept unit for unit.
TEST_CASE("the child's line is the quoted launch path and the parent's line after its first argument") {
  const TailCase cases[] = {
      {L"app.exe", L""},
      {L"app.exe a b", L" a b"},
      {L"app.exe  two  blanks ", L"  two  blanks "},
      {L"app.exe\t\"a b\"\t", L"\t\"a b\"\t"},
      {L"\"C:\\dir with blank\\app.exe\" x", L" x"},
      {L"C:\\\"dir with\"\\app.exe x", L" x"},
      {L"\"C:\\dir\\app.exe\"", L""},
      {L"C:\\dir\\\\ x", L" x"},
      {L"\"a\\\"b c", L" c"},
      {L"\"unterminated app.exe x", L""},
      {L" leading", L" leading"},
      {L"app.exe \"\" \"\" \\\"q\\\" end\\\\", L" \"\" \"\" \\\"q\\\" end\\\\"},
      {L"caf\u00e9.exe \u4e2d\u6587", L" \u4e2d\u6587"},
  };
  std::wstring launch_path = own_executable_path();
  for (const TailCase &row : cases) {
    CAPTURE(narrow(row.parent_line));
    compose_child_command_line(row.parent_line);
    std::wstring line = child_command_line;
    CHECK(narrow(line) == narrow(L"\"" + launch_path + L"\"" + row.tail));
    CHECK(first_argument_end(row.parent_line) == wcslen(row.parent_line) - wcslen(row.tail));
    // The system's split finds the launch path first and the tail's arguments after it.
    std::vector<std::wstring> split = system_split(line);
    CHECK(split == system_split(std::wstring(L"x.exe") + row.tail));
  }
}

SELF_CASE("command_line_of_length") {
  // A parent line whose tail makes the child's line as long as TEST_LENGTH.
  wchar_t length_text[16];
  GetEnvironmentVariableW(L"TEST_LENGTH", length_text, 16);
  size_t tail_length = _wtoi(length_text) - own_executable_path().size() - 2;
  std::wstring parent_line = L"app.exe " + std::wstring(tail_length - 1, L'x');
  compose_child_command_line(parent_line.c_str());
  printf("%u", static_cast<unsigned>(wcslen(child_command_line)));
}

TEST_CASE("the command line holds 32,767 units and not one more") {
  ProcessResult fits = run_self_case("command_line_of_length", {L"TEST_LENGTH=32767"});
  CHECK(fits.exit_code == 0);
  CHECK(fits.standard_output == "32767");
  ProcessResult too_long = run_self_case("command_line_of_length", {L"TEST_LENGTH=32768"});
  CHECK(too_long.exit_code == kGuardExitCode);
  CHECK(too_long.standard_output.empty());
  CHECK(too_long.standard_error.empty());
}
