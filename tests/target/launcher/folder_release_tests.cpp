// The word between a parent that makes the folder ready and its child,
// through the launcher's own calls: a parent (a copy of this program) starts
// a child as the launcher does, inheriting handles and the environment, with
// no job around it; both write their steps, in order, into one log.
#include <doctest/doctest.h>

#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "launcher/folder_release.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No step of these cases takes this long; one that does has hung.
constexpr DWORD kHangLimitMs = 60000;
// A child that did not wait would show its next step within this time.
constexpr DWORD kChildHeadStartMs = 200;

void log_step(HANDLE log, const char *step) {
  std::string line = std::string(step) + "\r\n";
  DWORD written = 0;
  WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::wstring variable(const wchar_t *name) {
  wchar_t value[512] = L"";
  DWORD length = GetEnvironmentVariableW(name, value, 512);  // without the NUL; 512 or more: too long
  return length < 512 ? value : L"";
}

std::wstring waiting_event_name(DWORD parent) { return L"travek_release_waiting_" + std::to_wstring(parent); }

}  // namespace

// The child: its standard output is the log, opened for appending.
SELF_CASE("release_child") {
  HANDLE log = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE waiting = OpenEventW(EVENT_MODIFY_STATE, FALSE, variable(L"RELEASE_WAITING_EVENT").c_str());
  log_step(log, "child waits");
  SetEvent(waiting);
  wait_for_folder_release();
  log_step(log, variable(L"TRAVEK_ONEFILE_RELEASE").empty() ? "child goes on; the variable is gone"
                                                            : "child goes on; the variable is still there");
  announce_application_start();
}

// The parent, by RELEASE_MODE: "word" gives the word once the child waits,
// "end" ends without it, "none" prepares nothing, "foreign" leaves a value
// that no parent wrote.
SELF_CASE("release_parent") {
  std::wstring mode = variable(L"RELEASE_MODE");
  // Only the child holds the log, and nothing of the test's streams.
  SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);
  if ((mode == L"word" || mode == L"end") && !prepare_folder_release()) ExitProcess(7);
  if (mode == L"foreign") SetEnvironmentVariableW(L"TRAVEK_ONEFILE_RELEASE", L"x:1");
  std::wstring event_name = waiting_event_name(GetCurrentProcessId());
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  SetEnvironmentVariableW(L"RELEASE_WAITING_EVENT", event_name.c_str());

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  std::wstring log_path = variable(L"RELEASE_LOG");
  HANDLE child_log = CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 CREATE_ALWAYS, 0, nullptr);
  HANDLE log = CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = child_log;
  startup.hStdError = child_log;
  std::wstring self = own_executable_path();
  std::wstring line = L"\"" + self + L"\" --case release_child";
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    ExitProcess(8);
  }
  CloseHandle(child_log);
  CloseHandle(child.hThread);
  WaitForSingleObject(waiting, kHangLimitMs);
  Sleep(kChildHeadStartMs);
  if (mode == L"end") {
    log_step(log, "parent ends without the word");
    ExitProcess(0);  // the child's handle and the word's handles go with the process
  }
  if (mode == L"word") {
    log_step(log, "parent gives the word");
    release_folder();
    if (WaitForSingleObject(application_start_event(), kHangLimitMs) == WAIT_OBJECT_0) {
      log_step(log, "parent sees the application start");
    }
  }
  WaitForSingleObject(child.hProcess, kHangLimitMs);
  CloseHandle(child.hProcess);
  CloseHandle(log);
}

// Rule: the child of a parent that makes the folder ready goes on only after
// the word, and its announcement of the application's start reaches the
// parent; a parent that ends without the word takes the child along even with
// no job; without a parent's value the child ends with one line. The
// application never sees the variable.
TEST_CASE("the child waits for the parent's word, and ends when the parent ends without it") {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);  // without the NUL
  const std::wstring log = std::wstring(temp) + L"travek_release_" + std::to_wstring(GetCurrentProcessId()) + L".log";
  struct Row {
    const wchar_t *mode;
    std::string steps;
  };
  const Row rows[] = {
      {L"word",
       "child waits\r\nparent gives the word\r\nchild goes on; the variable is gone\r\nparent sees the application "
       "start\r\n"},
      {L"end", "child waits\r\nparent ends without the word\r\n"},
      {L"none", "child waits\r\n" + std::string(kFolderReleaseMessage) + "\r\n"},
      {L"foreign", "child waits\r\n" + std::string(kFolderReleaseMessage) + "\r\n"},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.mode));
    ProcessResult parent = run_self_case("release_parent", {std::wstring(L"RELEASE_MODE=") + row.mode,
                                                            L"RELEASE_LOG=" + log, L"TRAVEK_ONEFILE_RELEASE="});
    CHECK(parent.exit_code == 0);
    // The child has ended once nobody holds the log any more.
    CHECK(wait_until_unheld(log, kHangLimitMs));
    CHECK(read_file(log) == row.steps);
    DeleteFileW(log.c_str());
  }
}

SELF_CASE("wait_for_release") {
  wait_for_folder_release();
  fputs("went on", stdout);
}

// Rule: a release whose values are not an event, a process and an event (or
// 0) of this process (missing, empty, too long, outside its alphabet,
// pseudo-handles, another process's handle numbers) ends the child with one
// line and exit code 2, never a wait.
TEST_CASE("a release that is no parent's ends the child with one line") {
  std::wstring own_pid = std::to_wstring(GetCurrentProcessId());
  for (const std::wstring &value :
       std::vector<std::wstring>{L"", L"x:1", L"-1:-2:0", L"-1:-2:-1", L"-4:-8:0", L"12:16:0", L"4:8:0", L"0:0:0",
                                 L"4:8", L"4:8:0:", L"+4:+8:0", L" 4: 8:0", L"99999999999:4:0", L"4096:8192:12288",
                                 L"..\\..\\x", std::wstring(600, L'4'), own_pid + L":" + own_pid + L":0"}) {
    CAPTURE(narrow(value));
    ProcessResult result = run_self_case("wait_for_release", {L"TRAVEK_ONEFILE_RELEASE=" + value});
    CHECK(result.exit_code == 2);
    CHECK(result.standard_output == std::string(kFolderReleaseMessage) + "\r\n");
  }
}
