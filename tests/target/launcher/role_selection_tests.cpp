#include <doctest/doctest.h>

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>

#include "base/run_state.h"
#include "base/system_calls.h"
#include "launcher/child_launch.h"
#include "launcher/role_selection.h"
#include "tests/target/support/self_case.h"

// The role as a self case reports it: "child" or "parent" on standard output.
SELF_CASE("report_role") { fputs(detect_parent_instance() ? "child" : "parent", stdout); }
SELF_CASE("sleep") { Sleep(30000); }
// The image path of the named process cannot be read, as when security
// software or a restricted token refuses it; the role is still reported.
SELF_CASE("report_role_without_image_path") {
  system_calls.query_process_image_name = [](HANDLE, DWORD, LPWSTR, PDWORD) -> BOOL {
    fputs("asked ", stdout);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  fputs(detect_parent_instance() ? "child" : "parent", stdout);
}
// A kernel32 without QueryFullProcessImageNameW.
SELF_CASE("report_role_without_image_function") {
  system_calls.find_kernel_function = [](const char *name) -> void * {
    if (strcmp(name, "QueryFullProcessImageNameW") != 0) return real_system_calls().find_kernel_function(name);
    fputs("asked ", stdout);
    return nullptr;
  };
  fputs(detect_parent_instance() ? "child" : "parent", stdout);
}
SELF_CASE("prepare_parent_environment") {
  prepare_parent_environment();
  for (const wchar_t *name :
       {L"TRAVEK_ONEFILE_PARENT", L"TRAVEK_ONEFILE_START", L"TRAVEK_ONEFILE_TIME_US", L"TRAVEK_ONEFILE_RANDOM"}) {
    wchar_t value[64] = L"<unset>";
    GetEnvironmentVariableW(name, value, 64);
    printf("%ls=%ls\n", name, value);
  }
  printf("pid=%lu\n", GetCurrentProcessId());
}
SELF_CASE("report_nesting_depth") {
  prepare_parent_environment();
  wchar_t value[64] = L"<unset>";
  GetEnvironmentVariableW(L"TRAVEK_ONEFILE_DEPTH", value, 64);
  printf("%ls", value);
}

// A parent started the way the launcher starts its child, with the role
// checks failing through the seam as the environment asks: each process
// says which role it took, and a child ends at once.
SELF_CASE("launch_with_failing_checks") {
  system_calls.query_process_image_name = [](HANDLE, DWORD, LPWSTR, PDWORD) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  wchar_t value[8] = L"";
  GetEnvironmentVariableW(L"TEST_REAL_PARENT_UNKNOWN", value, 8);
  if (value[0] == L'1') system_calls.query_real_parent_process_id = [](DWORD *) { return false; };
  GetEnvironmentVariableW(L"TEST_JOB_REFUSED", value, 8);
  if (value[0] == L'1') {
    system_calls.assign_process_to_job_object = [](HANDLE, HANDLE) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    };
  }
  if (detect_parent_instance()) {
    puts("child");
    return;
  }
  prepare_parent_environment();
  puts("parent");
  fflush(stdout);
  static wchar_t program[] = L"launcher.exe";
  static wchar_t *arguments[] = {program, nullptr};
  program_arguments = arguments;
  program_argument_count = 1;
  exit(run_child_instance(nullptr));
}

namespace {

std::string role_with_parent(const std::wstring &value) {
  ProcessResult result = run_self_case("report_role", {L"TRAVEK_ONEFILE_PARENT=" + value});
  CHECK(result.standard_error.empty());
  return result.standard_output;
}

// A copy of this test program that sleeps, standing for a running process.
struct SleepingProcess {
  PROCESS_INFORMATION process{};
  explicit SleepingProcess(const std::wstring &executable) {
    std::wstring line = L"\"" + executable + L"\" --case sleep";
    STARTUPINFOW startup{sizeof startup};
    REQUIRE(CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process));
    CloseHandle(process.hThread);
  }
  ~SleepingProcess() {
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
  }
  std::wstring id() const { return std::to_wstring(process.dwProcessId); }
};

}  // namespace

TEST_CASE("a value that is not a whole base-10 number in range gives a parent, silently") {
  // Missing or empty reads as not set.
  CHECK(role_with_parent(L"") == "parent");
  // Trailing characters, other bases, out of range.
  for (const wchar_t *value : {L"12a", L"0x10", L"99999999999", L"-99999999999", L"1 2", L"+", L" "}) {
    CAPTURE(narrow(value));
    CHECK(role_with_parent(value) == "parent");
  }
}

TEST_CASE("the named process decides: the same executable gives a child, anything else a parent") {
  SleepingProcess same(own_executable_path());
  CHECK(role_with_parent(same.id()) == "child");
  // The run-time library's rules: leading blanks and a sign are accepted here.
  CHECK(role_with_parent(L"  " + same.id()) == "child");
  CHECK(role_with_parent(L"+" + same.id()) == "child");
  CHECK(role_with_parent(L"000" + same.id()) == "child");

  // The same file named another way: the normalized paths decide.
  std::wstring self = own_executable_path();
  std::wstring upper_name = self.substr(0, self.rfind(L'\\') + 1);
  for (wchar_t unit : self.substr(self.rfind(L'\\') + 1)) upper_name += towupper(unit);
  {
    SleepingProcess renamed(upper_name);
    CHECK(role_with_parent(renamed.id()) == "child");
  }

  // The same bytes under another name are another executable.
  std::wstring copy = own_executable_path() + L".copy.exe";
  REQUIRE(CopyFileW(own_executable_path().c_str(), copy.c_str(), FALSE));
  {
    SleepingProcess other(copy);
    CHECK(role_with_parent(other.id()) == "parent");
  }
  DeleteFileW(copy.c_str());

  // A process id that names no process.
  CHECK(role_with_parent(L"4000000") == "parent");
}

// The process that created this one and is named as its parent makes it the
// child without its image path being read; any other process named there
// must be this executable, and one whose path cannot be read is not.
TEST_CASE("the creating parent gives a child unread; a nested start needs the image path") {
  std::wstring creator = std::to_wstring(GetCurrentProcessId());
  SleepingProcess same(own_executable_path());
  struct Row {
    const char *self_case;
    std::wstring parent;
    const char *expected;
  };
  const Row rows[] = {
      {"report_role_without_image_path", creator, "child"},
      {"report_role_without_image_path", same.id(), "asked parent"},
      {"report_role_without_image_function", creator, "child"},
      {"report_role_without_image_function", same.id(), "asked parent"},
      {"report_role", creator, "child"},
  };
  for (const Row &row : rows) {
    CAPTURE(row.self_case);
    CAPTURE(narrow(row.parent));
    ProcessResult result = run_self_case(row.self_case, {L"TRAVEK_ONEFILE_PARENT=" + row.parent});
    CHECK(result.standard_output == row.expected);
  }
}

// However the role checks fail, one start never becomes a chain of runs:
// the creating parent is recognised without any path, and a chain of
// parents of one build ends at the depth bound with one line.
TEST_CASE("a failing parent check gives one child, and a failing role check a bounded chain with one line") {
  ProcessResult one = run_self_case("launch_with_failing_checks", {L"TRAVEK_ONEFILE_DEPTH="});
  CHECK(one.exit_code == 0);
  CHECK(one.standard_output == "parent\r\nchild\r\n");
  CHECK(one.standard_error.empty());

  // Where the job cannot be joined the run goes on as before.
  ProcessResult unjoined = run_self_case("launch_with_failing_checks", {L"TEST_JOB_REFUSED=1"});
  CHECK(unjoined.exit_code == 0);
  CHECK(unjoined.standard_output == "parent\r\nchild\r\n");

  ProcessResult chain = run_self_case("launch_with_failing_checks", {L"TEST_REAL_PARENT_UNKNOWN=1"});
  CHECK(chain.exit_code == 2);
  CHECK(chain.standard_output ==
        "parent\r\nparent\r\nparent\r\nparent\r\n"
        "Error, the launcher was started by its own runs too many times in a row.\r\n");
  CHECK(chain.standard_error.empty());
}

// The depth counts parents of this build alone and is handed on plus one.
TEST_CASE("the nesting depth goes up by one per parent of the same build and stops at the bound") {
  std::string first = run_self_case("report_nesting_depth").standard_output;
  REQUIRE(first.rfind("1:", 0) == 0);
  std::string tag = first.substr(2);
  CHECK(tag.size() == 16);
  struct Row {
    std::string inherited, expected;
  };
  const Row rows[] = {
      {"1:" + tag, "2:" + tag}, {"3:" + tag, "4:" + tag},  {"3:0000000000000000", "1:" + tag},
      {"x:" + tag, "1:" + tag}, {"-5:" + tag, "1:" + tag}, {"3", "1:" + tag},
  };
  for (const Row &row : rows) {
    CAPTURE(row.inherited);
    ProcessResult result = run_self_case("report_nesting_depth", {L"TRAVEK_ONEFILE_DEPTH=" + widen(row.inherited)});
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == row.expected);
  }
  ProcessResult refused = run_self_case("report_nesting_depth", {L"TRAVEK_ONEFILE_DEPTH=4:" + widen(tag)});
  CHECK(refused.exit_code == 2);
  CHECK(refused.standard_output == "Error, the launcher was started by its own runs too many times in a row.\r\n");
}

TEST_CASE("a parent drops an earlier run's identity and names itself") {
  ProcessResult result = run_self_case("prepare_parent_environment",
                                       {L"TRAVEK_ONEFILE_PARENT=12", L"TRAVEK_ONEFILE_START=1",
                                        L"TRAVEK_ONEFILE_TIME_US=000001", L"TRAVEK_ONEFILE_RANDOM=AAAAAAAAAAA"});
  std::string out = result.standard_output;
  std::string pid = out.substr(out.find("pid=") + 4);
  pid.resize(pid.find('\r'));
  CHECK(out == "TRAVEK_ONEFILE_PARENT=" + pid +
                   "\r\nTRAVEK_ONEFILE_START=<unset>\r\nTRAVEK_ONEFILE_TIME_US=<unset>\r\n"
                   "TRAVEK_ONEFILE_RANDOM=<unset>\r\npid=" +
                   pid + "\r\n");
}
