#include <doctest/doctest.h>

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>

#include "base/system_calls.h"
#include "launcher/role_selection.h"
#include "tests/target/support/self_case.h"

// The role as a self case reports it: "child" or "parent" on standard output.
SELF_CASE("report_role") { fputs(detect_parent_instance() ? "child" : "parent", stdout); }
SELF_CASE("sleep") { Sleep(30000); }
// As on Vista: kernel32 has no K32GetModuleFileNameExW, so psapi answers.
SELF_CASE("report_role_through_psapi") {
  system_calls.find_kernel_function = [](const char *name) -> void * {
    if (strcmp(name, "K32GetModuleFileNameExW") != 0) return real_system_calls().find_kernel_function(name);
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

TEST_CASE("without K32GetModuleFileNameExW the parent's path comes from psapi, with the same outcome") {
  SleepingProcess same(own_executable_path());
  ProcessResult child = run_self_case("report_role_through_psapi", {L"TRAVEK_ONEFILE_PARENT=" + same.id()});
  CHECK(child.standard_output == "asked child");
  std::wstring copy = own_executable_path() + L".psapi.exe";
  REQUIRE(CopyFileW(own_executable_path().c_str(), copy.c_str(), FALSE));
  {
    SleepingProcess other(copy);
    ProcessResult parent = run_self_case("report_role_through_psapi", {L"TRAVEK_ONEFILE_PARENT=" + other.id()});
    CHECK(parent.standard_output == "asked parent");
  }
  DeleteFileW(copy.c_str());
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
