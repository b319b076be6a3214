#include <doctest/doctest.h>

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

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
  if (value[0] == L'1') system_calls.query_real_parent_process_id = [](HANDLE, DWORD *) { return false; };
  GetEnvironmentVariableW(L"TEST_JOB_LIST_REFUSED", value, 8);
  if (value[0] == L'1') {
    system_calls.create_process = [](LPCWSTR application, LPWSTR line, LPSECURITY_ATTRIBUTES process,
                                     LPSECURITY_ATTRIBUTES thread, BOOL inherit, DWORD flags, LPVOID environment,
                                     LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION information) {
      if ((flags & EXTENDED_STARTUPINFO_PRESENT) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      return CreateProcessW(application, line, process, thread, inherit, flags, environment, directory, startup,
                            information);
    };
  }
  GetEnvironmentVariableW(L"TEST_JOB_LIST_MISSING", value, 8);
  if (value[0] == L'1') {
    system_calls.find_kernel_function = [](const char *name) -> void * {
      if (strcmp(name, "UpdateProcThreadAttribute") == 0) return nullptr;
      return real_system_calls().find_kernel_function(name);
    };
  }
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

// A start through a program between it and the named run: RELAY_CASE runs in
// a copy of this program started from RELAY_EXECUTABLE (this one when unset),
// and its output comes back as it was.
SELF_CASE("relay") {
  wchar_t executable[4096] = L"";
  if (GetEnvironmentVariableW(L"RELAY_EXECUTABLE", executable, 4096) == 0)
    wcscpy(executable, own_executable_path().c_str());
  wchar_t name[256] = L"";
  GetEnvironmentVariableW(L"RELAY_CASE", name, 256);
  ProcessResult result = run_process(executable, L"\"" + std::wstring(executable) + L"\" --case " + name);
  fputs(result.standard_output.c_str(), stdout);
}

namespace {

std::string role_through_relay(const std::vector<std::wstring> &environment) {
  return run_self_case("relay", environment).standard_output;
}

}  // namespace

TEST_CASE("a value outside its alphabet gives a parent, silently") {
  std::wstring creator = std::to_wstring(GetCurrentProcessId());
  // Missing or empty reads as not set.
  CHECK(role_with_parent(L"") == "parent");
  // Digits alone, within the range of process ids: no blank, sign, base or tail.
  for (const std::wstring &value :
       std::vector<std::wstring>{L"12a", L"0x10", L"99999999999", L"-99999999999", L"1 2", L"+", L" ", L"  " + creator,
                                 L"+" + creator, creator + L" ", L"-" + creator, L"4294967296"}) {
    CAPTURE(narrow(value));
    CHECK(role_with_parent(value) == "parent");
  }
  CHECK(role_with_parent(L"000" + creator) == "child");
  // Every identity value in its alphabet, or the whole identity counts as none.
  struct Row {
    std::wstring variable, value;
    const char *expected;
  };
  const Row rows[] = {
      {L"TRAVEK_ONEFILE_RANDOM", L"AAAAAAAAAAA", "child"},
      {L"TRAVEK_ONEFILE_RANDOM", L"..\\..\\x", "parent"},
      {L"TRAVEK_ONEFILE_RANDOM", L"AAAAAAAAAA", "parent"},
      {L"TRAVEK_ONEFILE_RANDOM", L"AAAAAAAAAAAA", "parent"},
      {L"TRAVEK_ONEFILE_RANDOM", L"AAAAAAAAAA=", "parent"},
      {L"TRAVEK_ONEFILE_TIME_US", L"000123", "child"},
      {L"TRAVEK_ONEFILE_TIME_US", L"12345a", "parent"},
      {L"TRAVEK_ONEFILE_TIME_US", L"..\\123", "parent"},
      {L"TRAVEK_ONEFILE_TIME_US", L"1234567", "parent"},
      {L"TRAVEK_ONEFILE_START", L"133000000000000000", "child"},
      {L"TRAVEK_ONEFILE_START", L"99999999999999999999", "parent"},
      {L"TRAVEK_ONEFILE_START", L"12:3", "parent"},
      {L"TRAVEK_ONEFILE_START", std::wstring(4000, L'1'), "parent"},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.variable + L"=" + row.value));
    ProcessResult result =
        run_self_case("report_role", {L"TRAVEK_ONEFILE_PARENT=" + creator, row.variable + L"=" + row.value});
    CHECK(result.standard_output == row.expected);
  }
}

// Only an ancestor counts: the creator, or for a nested start a running
// ancestor further up that runs this very executable; never a stranger, nor
// the start itself.
TEST_CASE("the named process decides: an ancestor running the same executable gives a child, anything else a parent") {
  std::wstring creator = std::to_wstring(GetCurrentProcessId());
  CHECK(role_with_parent(creator) == "child");
  // A running copy that is no ancestor, a process id that names no process.
  SleepingProcess stranger(own_executable_path());
  CHECK(role_with_parent(stranger.id()) == "parent");
  CHECK(role_with_parent(L"4000000") == "parent");
  // A nested start through a program between: the grandparent is named.
  CHECK(role_through_relay({L"RELAY_CASE=report_role", L"TRAVEK_ONEFILE_PARENT=" + creator}) == "child");
  CHECK(role_through_relay({L"RELAY_CASE=report_role", L"TRAVEK_ONEFILE_PARENT=" + stranger.id()}) == "parent");

  // The same file named another way: the normalized paths decide.
  std::wstring self = own_executable_path();
  std::wstring upper_name = self.substr(0, self.rfind(L'\\') + 1);
  for (wchar_t unit : self.substr(self.rfind(L'\\') + 1)) upper_name += towupper(unit);
  CHECK(role_through_relay({L"RELAY_CASE=report_role", L"RELAY_EXECUTABLE=" + upper_name,
                            L"TRAVEK_ONEFILE_PARENT=" + creator}) == "child");

  // The same bytes under another name are another executable.
  std::wstring copy = own_executable_path() + L".copy.exe";
  REQUIRE(CopyFileW(own_executable_path().c_str(), copy.c_str(), FALSE));
  CHECK(role_through_relay(
            {L"RELAY_CASE=report_role", L"RELAY_EXECUTABLE=" + copy, L"TRAVEK_ONEFILE_PARENT=" + creator}) == "parent");
  DeleteFileW(copy.c_str());
}

SELF_CASE("report_own_role") {
  SetEnvironmentVariableW(L"TRAVEK_ONEFILE_PARENT", std::to_wstring(GetCurrentProcessId()).c_str());
  fputs(detect_parent_instance() ? "child" : "parent", stdout);
}

TEST_CASE("a start that names itself is a parent") {
  CHECK(run_self_case("report_own_role").standard_output == "parent");
}

// The process that created this one and is named as its parent makes it the
// child without its image path being read; an ancestor further up must be
// this executable, and one whose path cannot be read is not.
TEST_CASE("the creating parent gives a child unread; a nested start needs the image path") {
  std::wstring creator = std::to_wstring(GetCurrentProcessId());
  struct Row {
    const char *self_case;
    bool through_relay;
    const char *expected;
  };
  const Row rows[] = {
      {"report_role_without_image_path", false, "child"},
      {"report_role_without_image_path", true, "asked parent"},
      {"report_role_without_image_function", false, "child"},
      {"report_role_without_image_function", true, "asked parent"},
      {"report_role", false, "child"},
      {"report_role", true, "child"},
  };
  for (const Row &row : rows) {
    CAPTURE(row.self_case);
    CAPTURE(row.through_relay);
    std::vector<std::wstring> environment{L"TRAVEK_ONEFILE_PARENT=" + creator};
    ProcessResult result = row.through_relay
                               ? run_self_case("relay", {environment[0], L"RELAY_CASE=" + widen(row.self_case)})
                               : run_self_case(row.self_case, environment);
    CHECK(result.standard_output == row.expected);
  }
}

// An elevated start takes an identity only from a chain of elevated
// processes: the seam says which process runs elevated.
SELF_CASE("report_role_elevated") {
  static std::wstring mode;
  wchar_t value[16] = L"";
  GetEnvironmentVariableW(L"TEST_ELEVATED", value, 16);
  mode = value;
  system_calls.process_runs_elevated = [](HANDLE process) { return process == GetCurrentProcess() || mode == L"all"; };
  fputs(detect_parent_instance() ? "child" : "parent", stdout);
}

TEST_CASE("an elevated start refuses an identity inherited from a process below its level") {
  std::wstring creator = std::to_wstring(GetCurrentProcessId());
  struct Row {
    const wchar_t *elevated;
    bool through_relay;
    const char *expected;
  };
  const Row rows[] = {
      {L"self", false, "parent"},
      {L"self", true, "parent"},
      {L"all", false, "child"},
      {L"all", true, "child"},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.elevated));
    CAPTURE(row.through_relay);
    std::vector<std::wstring> environment{L"TRAVEK_ONEFILE_PARENT=" + creator,
                                          std::wstring(L"TEST_ELEVATED=") + row.elevated};
    if (row.through_relay) environment.push_back(L"RELAY_CASE=report_role_elevated");
    ProcessResult result = run_self_case(row.through_relay ? "relay" : "report_role_elevated", environment);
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

  // Where the job cannot be joined, at creation or after it, the run goes on
  // as before.
  for (std::vector<std::wstring> refusal : std::vector<std::vector<std::wstring>>{
           {L"TEST_JOB_REFUSED=1"},
           {L"TEST_JOB_LIST_REFUSED=1"},
           {L"TEST_JOB_LIST_MISSING=1"},
           {L"TEST_JOB_LIST_REFUSED=1", L"TEST_JOB_REFUSED=1"},
       }) {
    CAPTURE(narrow(refusal[0]));
    ProcessResult unjoined = run_self_case("launch_with_failing_checks", refusal);
    CHECK(unjoined.exit_code == 0);
    CHECK(unjoined.standard_output == "parent\r\nchild\r\n");
  }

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
