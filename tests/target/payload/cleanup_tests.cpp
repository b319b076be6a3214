/*
 * Checks what an interrupted run does with its target directory and its child process. The
 * clean-up works on globals (target_directory, extraction_started, child_process_handle), so each
 * test sets them before calling in. The control handler runs in a separate process that gets its
 * settings through environment variables and answers through its output and exit code. The child
 * test calls the clean-up in the test process itself, against a real child that it keeps in step
 * with two named events.
 */
#include <doctest/doctest.h>

#include <stdlib.h>
#include <wchar.h>

#include "fixtures.h"
#include "launcher/cleanup.h"
#include "launcher/platform.h"
#include "launcher/role_selection.h"
#include "payload/extraction.h"
#include "support/self_case.h"

SELF_CASE("control_event") {
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  extraction_started.store(environment_value(L"TRAVEK_TEST_STARTED") == L"1");
  // The result is printed only when it is TRUE, so empty output tells the test that the event goes
  // on to the next handler.
  BOOL consumed = console_ctrl_handler(static_cast<DWORD>(_wtoi(environment_value(L"TRAVEK_TEST_EVENT").c_str())));
  if (consumed) puts("consumed");
}

// Interrupt, break, close, log-off and shut-down remove the directory once
// extraction has started; the clean-up never writes a line or consumes the event.
TEST_CASE("a control event removes the target directory quietly") {
  enum Setup { kNestedFiles, kNeverMade, kHeldOpen };
  struct Row {
    const char *rule;
    int event;
    bool started;
    Setup setup;
    bool remains;
  };
  // Windows numbers the five handled events 0, 1, 2, 5 and 6. Events 3 and 4 fall in the gap and 7
  // lies just past the end, so a plain range check in the handler would fail these rows.
  const Row rows[] = {
      {"interrupt removes nested files", CTRL_C_EVENT, true, kNestedFiles, false},
      {"break", CTRL_BREAK_EVENT, true, kNestedFiles, false},
      {"close", CTRL_CLOSE_EVENT, true, kNestedFiles, false},
      {"log-off", CTRL_LOGOFF_EVENT, true, kNestedFiles, false},
      {"shut-down", CTRL_SHUTDOWN_EVENT, true, kNestedFiles, false},
      {"event 3 runs nothing", 3, true, kNestedFiles, true},
      {"event 4 runs nothing", 4, true, kNestedFiles, true},
      {"event 7 runs nothing", 7, true, kNestedFiles, true},
      {"before extraction has started nothing is removed", CTRL_C_EVENT, false, kNestedFiles, true},
      {"a directory never made ends quietly", CTRL_C_EVENT, true, kNeverMade, false},
      {"a file held open elsewhere keeps the directory after the attempts", CTRL_C_EVENT, true, kHeldOpen, true},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    std::wstring target = scratch_path(L"cleanup");
    HANDLE held = INVALID_HANDLE_VALUE;
    if (row.setup != kNeverMade) {
      make_file(target + L"\\top.txt", "top");
      make_file(target + L"\\a\\b\\deep.bin", pattern_bytes(40000, 6));
    }
    if (row.setup == kHeldOpen) {
      // Sharing reads but not deletion makes the other process fail to delete this file for as
      // long as the handle is open.
      held = CreateFileW((target + L"\\a\\b\\deep.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      REQUIRE(held != INVALID_HANDLE_VALUE);
    }
    ProcessResult result =
        run_self_case("control_event", {L"TRAVEK_TEST_TARGET=" + target, L"TRAVEK_TEST_EVENT=" + std::to_wstring(row.event),
                                        std::wstring(L"TRAVEK_TEST_STARTED=") + (row.started ? L"1" : L"0")});
    // Closed before remove_tree below, which could not delete the file otherwise.
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == "");
    CHECK(result.standard_error == "");
    CHECK(is_directory(target) == row.remains);
    // Where the handler runs nothing, both files must still be there. The held-open row is left
    // out, since its clean-up may already have removed top.txt.
    if (row.remains && row.setup == kNestedFiles) CHECK(files_below(target).size() == 2);
    remove_tree(target);
  }
}

SELF_CASE("child_waits_then_exits") {
  std::wstring name = environment_value(L"TRAVEK_TEST_EVENT_NAME");
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + L"_ready").c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (name + L"_go").c_str());
  SetEvent(ready);
  if (environment_value(L"TRAVEK_TEST_IGNORE_END") == L"1") Sleep(120000);
  WaitForSingleObject(go, INFINITE);
  exit(7);
}

// A child that ends within the grace period keeps its own exit code; one
// that ignores the end is terminated as interrupted, never as a success.
TEST_CASE("the clean-up stops a running child") {
  struct Row {
    const char *rule;
    bool ignores_end;
    DWORD exit_code;
  };
  const Row rows[] = {
      {"a child that ends in time is not terminated", false, 7},
      {"a child that ignores the end is terminated", true, kTerminatedChildExitCode},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    std::wstring name = L"travek_payload_child_" + std::to_wstring(GetCurrentProcessId()) + (row.ignores_end ? L"_i" : L"_e");
    // Both events exist before the child starts, since it only opens them by name. Manual reset
    // keeps them set, whichever side arrives first.
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (name + L"_ready").c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + L"_go").c_str());
    SetEnvironmentVariableW(L"TRAVEK_TEST_EVENT_NAME", name.c_str());
    SetEnvironmentVariableW(L"TRAVEK_TEST_IGNORE_END", row.ignores_end ? L"1" : L"0");
    std::wstring self = own_executable_path();
    std::wstring line = L"\"" + self + L"\" --case child_waits_then_exits";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    REQUIRE(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    WaitForSingleObject(ready, INFINITE);

    child_process_handle = process.hProcess;
    // With extraction marked as not started, the clean-up leaves target_directory alone and only
    // the child is at stake.
    extraction_started.store(false);
    // Set before the clean-up call, so that the cooperative child can leave with 7 within the
    // grace period; the other child is still in its two-minute sleep and never gets to look at the
    // event.
    SetEvent(go);
    cleanup_child_and_directory();
    CHECK(child_process_handle == process.hProcess);  // closing it is the main thread's
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CHECK(code == row.exit_code);
    child_process_handle = nullptr;
    CloseHandle(process.hProcess);
    CloseHandle(ready);
    CloseHandle(go);
  }
}
