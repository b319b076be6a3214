#include <doctest/doctest.h>

#include <stdlib.h>
#include <string>

#include "launcher/error_reporting.h"
#include "support/self_case.h"

SELF_CASE("line_with_code") {
  const char *code = getenv("TEST_ERROR_CODE");
  print_error_with_code("Error, load DLL.", static_cast<uint32_t>(strtoul(code, nullptr, 0)));
}
SELF_CASE("spec_expansion_failure") { fail_spec_expansion(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"); }
SELF_CASE("output_line_failure") { fail_with_output_line("Error, couldn't decode attached data."); }
SELF_CASE("system_error_failure") { fail_with_system_error("Error, couldn't launch child", 2); }
SELF_CASE("silent_guard") { silent_guard(); }

// The run-time library's text-mode streams end every line with CR LF.
namespace {
ProcessResult line_for_code(const char *code) {
  return run_self_case("line_with_code", {L"TEST_ERROR_CODE=" + widen(code)});
}
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

TEST_CASE("the error line with a system code has the message, the signed code and the text") {
  // A code with a system text: the text follows, with its line breaks gone.
  ProcessResult found = line_for_code("2");
  CHECK(starts_with(found.standard_error, "Error, load DLL. ([Error 2] "));
  CHECK(found.standard_error.size() > std::string("Error, load DLL. ([Error 2] )\n").size());
  CHECK(found.standard_error.find('\r') == found.standard_error.size() - 2);
  CHECK(found.standard_error.find('\n') == found.standard_error.size() - 1);
  CHECK(found.standard_error.substr(found.standard_error.size() - 3) == ")\r\n");
  CHECK(found.standard_output.empty());
  CHECK(found.exit_code == 0);

  // A code the system has no text for: the parenthesis closes right after the blank.
  CHECK(line_for_code("0x1234567").standard_error == "Error, load DLL. ([Error 19088743] )\r\n");

  // A code with its highest bit set is printed as a negative number.
  CHECK(line_for_code("0xA1234567").standard_error == "Error, load DLL. ([Error -1591523993] )\r\n");
  CHECK(line_for_code("0xFFFFFFFF").standard_error == "Error, load DLL. ([Error -1] )\r\n");
}

TEST_CASE("each way of failing ends the process as it should") {
  ProcessResult spec = run_self_case("spec_expansion_failure");
  CHECK(spec.standard_error == "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n");
  CHECK(spec.exit_code == kGuardExitCode);

  ProcessResult output = run_self_case("output_line_failure");
  CHECK(output.standard_output == "Error, couldn't decode attached data.\r\n");
  CHECK(output.standard_error.empty());
  CHECK(output.exit_code == 2);

  // No period after "child": the blank and the parenthesis follow at once.
  ProcessResult system = run_self_case("system_error_failure");
  CHECK(starts_with(system.standard_error, "Error, couldn't launch child ([Error 2] "));
  CHECK(system.exit_code == 2);

  ProcessResult guard = run_self_case("silent_guard");
  CHECK(guard.standard_output.empty());
  CHECK(guard.standard_error.empty());
  CHECK(guard.exit_code == kGuardExitCode);
}
