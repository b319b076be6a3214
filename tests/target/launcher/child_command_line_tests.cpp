#include <doctest/doctest.h>

#include <windows.h>

#include <shellapi.h>
#include <string>
#include <vector>

#include "base/system_calls.h"
#include "launcher/child_launch.h"
#include "tests/target/support/self_case.h"

namespace {

std::wstring quoted(const wchar_t *argument) {
  child_command_line[0] = L'\0';
  append_child_argument(argument);
  return child_command_line;
}

std::vector<std::wstring> system_split(const std::wstring &line) {
  int count = 0;
  LPWSTR *arguments = CommandLineToArgvW((L"x.exe " + line).c_str(), &count);
  std::vector<std::wstring> result(arguments + 1, arguments + count);
  LocalFree(arguments);
  return result;
}

struct QuotingCase {
  const wchar_t *argument;
  const wchar_t *expected;
};

}  // namespace

TEST_CASE("each argument is written so that the system's split gives it back") {
  const QuotingCase cases[] = {
      // Plain arguments pass unchanged, backslashes included.
      {L"plain", L"plain"},
      {L"C:\\dir\\file.txt", L"C:\\dir\\file.txt"},
      {L"trailing\\", L"trailing\\"},
      {L"-x=1,2", L"-x=1,2"},
      {L"\u00e9t\u00e9\u4e2d", L"\u00e9t\u00e9\u4e2d"},
      // Blanks, tabs, line feeds and vertical tabs are enclosed in quotes.
      {L"a b", L"\"a b\""},
      {L"a\tb", L"\"a\tb\""},
      {L"a\nb", L"\"a\nb\""},
      {L"a\vb", L"\"a\vb\""},
      // An empty argument stays an argument.
      {L"", L"\"\""},
      // Every double quote gets one backslash; backslashes before it double.
      {L"\"", L"\"\\\"\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      // Backslashes before the closing quote double; elsewhere they stay.
      {L"dir with blank\\\\", L"\"dir with blank\\\\\\\\\""},
      {L"a b\\c", L"\"a b\\c\""},
  };
  for (const QuotingCase &row : cases) {
    CAPTURE(narrow(row.argument));
    std::wstring line = quoted(row.argument);
    CHECK(narrow(line) == narrow(row.expected));
    std::vector<std::wstring> split = system_split(line);
    REQUIRE(split.size() == 1);
    CHECK(narrow(split[0]) == narrow(row.argument));
  }
}

SELF_CASE("command_line_of_length") {
  // Fills the line to the length given in TEST_LENGTH with one long argument.
  wchar_t length_text[16];
  GetEnvironmentVariableW(L"TEST_LENGTH", length_text, 16);
  std::wstring argument(_wtoi(length_text), L'x');
  child_command_line[0] = L'\0';
  append_child_argument(argument.c_str());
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

namespace {
LPWSTR *WINAPI no_argument_array(LPCWSTR, int *) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}
}  // namespace

SELF_CASE("no_argument_array") {
  system_calls.command_line_to_argv = no_argument_array;
  build_child_command_line();
}

TEST_CASE("a command line the system cannot split ends the launch with the system's code") {
  ProcessResult result = run_self_case("no_argument_array");
  CHECK(result.exit_code == 2);
  CHECK(result.standard_error.rfind("Error, couldn't launch child ([Error 8] ", 0) == 0);
}
