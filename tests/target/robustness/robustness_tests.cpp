// The launcher under conditions a user meets: Ctrl+C while it unpacks and
// while the application runs, an application that ignores Ctrl+C or is killed
// from outside, temporary folders that cannot be used and a target directory
// that a file held open keeps from being removed.
#include <doctest/doctest.h>

#include <windows.h>

#include <shellapi.h>

#include <map>
#include <string>
#include <vector>

#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No run of these launchers takes this long; a run that does has hung.
constexpr DWORD kHangLimitMs = 60000;

std::wstring robustness_directory() { return folder_from_unix_variable(L"TRAVEK_ROBUSTNESS_DIR"); }

std::wstring launcher_path(const wchar_t *name) { return robustness_directory() + L"\\launchers\\" + name + L".exe"; }

// A folder of its own for one run: the launcher's TMP and TEMP, its streams
// and the probe's marker, so that what a run leaves behind can be counted.
struct RunFolder {
  std::wstring path, temp, cwd, marker, out, err;
  explicit RunFolder(const std::wstring &name) {
    path = robustness_directory() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((robustness_directory() + L"\\runs").c_str(), nullptr);
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    temp = path + L"\\temp";
    CreateDirectoryW(temp.c_str(), nullptr);
    // The launcher's working directory: nothing of the checkout or the build.
    cwd = path + L"\\cwd";
    CreateDirectoryW(cwd.c_str(), nullptr);
    marker = path + L"\\marker.txt";
    out = path + L"\\stdout.txt";
    err = path + L"\\stderr.txt";
  }
  std::map<std::string, std::string> marker_fields() const { return read_marker_fields(marker); }
  // The target directory the application was loaded from.
  std::wstring target_directory() const {
    std::wstring dll = widen(marker_fields()["dll"]);
    return dll.substr(0, dll.rfind(L'\\'));
  }
};

// Starts a launcher with its streams in files of the run folder, in the
// console of the caller, if it has one. A null process handle: not started.
// (No doctest assertions here: the console driver runs outside the suite.)
PROCESS_INFORMATION start_launcher(const wchar_t *name, const RunFolder &run, std::vector<std::wstring> changes) {
  changes.push_back(L"TMP=" + run.temp);
  changes.push_back(L"TEMP=" + run.temp);
  changes.push_back(L"PROBE_MARKER=" + run.marker);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out = CreateFileW(run.out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(run.err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  std::wstring application = launcher_path(name);
  PROCESS_INFORMATION process{};
  DWORD start_error = 0;
  start_process(application, L"\"" + application + L"\"", changes, run.cwd, input, out, err, &process, &start_error);
  CloseHandle(out);
  CloseHandle(err);
  CloseHandle(input);
  return process;
}

bool wait_for(const std::wstring &path) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 2) {
    if (path_exists(path)) return true;
    Sleep(2);
  }
  return false;
}

// The application's own process, found through the id it wrote.
HANDLE open_application(const RunFolder &run) {
  DWORD pid = strtoul(run.marker_fields()["pid"].c_str(), nullptr, 10);
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
}

DWORD exit_code_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

BOOL WINAPI keep_driver_running(DWORD) { return TRUE; }

// One Ctrl+C run: which launcher, what its application is told, when the
// event comes ("unpacking": the main DLL is on disk, the application not yet
// started; "running": the application wrote its marker), and what the
// driver must report (a key it never reports counts as 0).
struct CtrlCRow {
  const char *rule;
  const wchar_t *run_name;
  const wchar_t *launcher;
  std::vector<std::wstring> probe_changes;
  const wchar_t *moment;
  std::map<std::string, unsigned long> expected;
};

// Ctrl+C: the parent stops the application and removes the target directory,
// whatever it was doing; the parent's exit code is the system's and is not
// looked at.
const CtrlCRow kCtrlCRows[] = {
    {"Ctrl+C while the parent unpacks removes what it wrote, and no application starts",
     L"ctrl_c_large",
     L"large",
     {L"PROBE_EXIT_CODE=5"},
     L"unpacking",
     {{"main_dll_seen", 1}, {"parent_ended", 1}, {"application_started", 0}, {"left_in_temp", 0}}},
    {"Ctrl+C while the writer threads unpack 6,000 files removes every one, and no application starts",
     L"ctrl_c_many",
     L"many",
     {L"PROBE_EXIT_CODE=5"},
     L"unpacking",
     {{"main_dll_seen", 1}, {"parent_ended", 1}, {"application_started", 0}, {"left_in_temp", 0}}},
    {"Ctrl+C while the application runs ends both and removes the target directory",
     L"ctrl_c_small",
     L"small",
     {L"PROBE_WAIT_MS=30000"},
     L"running",
     {{"marker_seen", 1},
      {"application_opened", 1},
      {"application_alive_4s_after", 0},
      {"parent_ended", 1},
      {"application_ended", 1},
      {"left_in_temp", 0}}},
    {"an application that ignores Ctrl+C gets its grace period, then ends with STATUS_CONTROL_C_EXIT",
     L"ctrl_c_ignored",
     L"small",
     {L"PROBE_WAIT_MS=60000", L"PROBE_IGNORE_INTERRUPT=1"},
     L"running",
     {{"application_opened", 1},
      {"application_alive_4s_after", 1},
      {"parent_ended", 1},
      {"application_ended", 1},
      {"application_code", 0xC000013Aul},
      {"left_in_temp", 0}}},
};

// The console driver: a console of its own, a handler that keeps it alive,
// the launcher started in that console, Ctrl+C once the row's moment has come.
void drive_ctrl_c(const CtrlCRow &row) {
  HANDLE results = GetStdHandle(STD_OUTPUT_HANDLE);
  RunFolder run(row.run_name);
  // Under Wine the driver starts with a console of the Unix side's, which
  // cannot deliver events: it leaves it for one of its own.
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, results);
  SetConsoleCtrlHandler(keep_driver_running, TRUE);
  PROCESS_INFORMATION parent = start_launcher(row.launcher, run, row.probe_changes);
  report("parent_started", parent.hProcess != nullptr);
  if (!parent.hProcess) return;
  bool unpacking = wcscmp(row.moment, L"unpacking") == 0;
  HANDLE application = nullptr;
  if (unpacking) {
    bool seen = false;
    for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 1) {
      for (const std::wstring &entry : folder_entries(run.temp)) {
        seen = seen || path_exists(run.temp + L"\\" + entry + L"\\main.dll");
      }
      if (!seen) Sleep(1);
    }
    report("main_dll_seen", seen);
  } else {
    report("marker_seen", wait_for(run.marker));
    application = open_application(run);
    report("application_opened", application != nullptr);
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (application) report("application_alive_4s_after", WaitForSingleObject(application, 4000) == WAIT_TIMEOUT);
  report("parent_ended", WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  if (application) {
    report("application_ended", WaitForSingleObject(application, kHangLimitMs) == WAIT_OBJECT_0);
    report("application_code", exit_code_of(application));
    CloseHandle(application);
  }
  report("parent_code", exit_code_of(parent.hProcess));
  report("application_started", path_exists(run.marker));
  report("left_in_temp", folder_entries(run.temp).size());
  CloseHandle(parent.hProcess);
  remove_tree(run.path);
}

// The driver runs the row that ROBUSTNESS_ROW names by its run name.
SELF_CASE("ctrl_c") {
  std::wstring wanted(64, L'\0');
  wanted.resize(GetEnvironmentVariableW(L"ROBUSTNESS_ROW", wanted.data(), 64));  // without the NUL; 0 when unset
  for (const CtrlCRow &row : kCtrlCRows) {
    if (wanted == row.run_name) drive_ctrl_c(row);
  }
}

}  // namespace

TEST_CASE("Ctrl+C stops the run at any moment and leaves nothing in the temporary folder") {
  for (const CtrlCRow &row : kCtrlCRows) {
    // Each row is a run of the test case of its own, so that one that fails
    // to start stops only itself.
    SUBCASE(row.rule) {
      ProcessResult result = run_self_case("ctrl_c", {std::wstring(L"ROBUSTNESS_ROW=") + row.run_name});
      CAPTURE(result.standard_output);
      CAPTURE(result.standard_error);
      REQUIRE(result.exit_code == 0);
      std::map<std::string, unsigned long> seen = parse_report(result.standard_output);
      REQUIRE(seen["parent_started"] == 1);
      for (const auto &[key, value] : row.expected) {
        CAPTURE(key);
        CHECK(seen[key] == value);
      }
    }
  }
}

TEST_CASE("an application killed from outside: the parent removes the directory and ends with its code") {
  RunFolder run(L"killed");
  PROCESS_INFORMATION parent = start_launcher(L"small", run, {L"PROBE_WAIT_MS=60000"});
  REQUIRE(parent.hProcess != nullptr);
  REQUIRE(wait_for(run.marker));
  std::wstring target = run.target_directory();
  CHECK(path_exists(target + L"\\data\\notes.txt"));
  HANDLE application = open_application(run);
  REQUIRE(application != nullptr);
  CHECK(TerminateProcess(application, 0xE0001234u));
  CloseHandle(application);
  REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  CHECK(exit_code_of(parent.hProcess) == 0xE0001234u);
  CloseHandle(parent.hProcess);
  CHECK(read_file(run.out) == "probe ran\r\n");
  CHECK(read_file(run.err).empty());
  CHECK(folder_entries(run.temp).empty());
  remove_tree(run.path);
}

TEST_CASE("a file held open in the target directory: the directory stays, silently, and the code is the child's") {
  RunFolder run(L"held_open");
  PROCESS_INFORMATION parent = start_launcher(L"small", run, {L"PROBE_WAIT_MS=1500", L"PROBE_EXIT_CODE=7"});
  REQUIRE(parent.hProcess != nullptr);
  REQUIRE(wait_for(run.marker));
  std::wstring target = run.target_directory();
  // Open without delete sharing, by a process that outlives the application.
  HANDLE held = CreateFileW((target + L"\\data\\nested\\chunk_32768.bin").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(held != INVALID_HANDLE_VALUE);
  REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  CHECK(exit_code_of(parent.hProcess) == 7);
  CloseHandle(parent.hProcess);
  CHECK(read_file(run.out) == "probe ran\r\n");
  CHECK(read_file(run.err).empty());
  CHECK(path_exists(target + L"\\data\\nested\\chunk_32768.bin"));
  CloseHandle(held);
  remove_tree(run.path);
}

// Temporary folders: a missing one is made with its missing parents, which go
// again at the end; one that cannot hold a directory ends the run with the
// target directory line.
TEST_CASE("a temporary folder that does not exist is made; one that cannot be written to ends the run") {
  RunFolder run(L"temp_folders");
  std::wstring missing = run.path + L"\\missing\\deeper";
  ProcessResult made = run_process(launcher_path(L"small"), L"small", {L"TMP=" + missing, L"TEMP=" + missing}, run.cwd);
  CHECK(made.exit_code == 0);
  CHECK(made.standard_output == "probe ran\r\n");
  CHECK_FALSE(path_exists(run.path + L"\\missing"));

  std::wstring file = run.path + L"\\plain_file";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(created);
  const std::wstring unusable[] = {file, file + L"\\below", L"Z:\\proc\\sys"};
  for (const std::wstring &temp : unusable) {
    CAPTURE(narrow(temp));
    ProcessResult refused = run_process(launcher_path(L"small"), L"small", {L"TMP=" + temp, L"TEMP=" + temp}, run.cwd);
    CHECK(refused.exit_code == 2);
    CHECK(refused.standard_output.empty());
    std::string prefix = "Error, couldn't create target directory '" + narrow(temp) + "\\onefile_";
    CHECK(refused.standard_error.rfind(prefix, 0) == 0);
    CHECK(refused.standard_error.size() > 5);
    CHECK(refused.standard_error.substr(refused.standard_error.size() - 4) == "'.\r\n");
  }
  remove_tree(run.path);
}
