// How long a run's folder lives: the application ends with a parent killed
// from outside while its own helpers live on, a folder stays while any
// instance uses it, and later runs collect the folders of dead runs and
// nothing else.
#include <doctest/doctest.h>

#include <windows.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "paths/directory_removal.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No run of these launchers takes this long; a run that does has hung.
constexpr DWORD kHangLimitMs = 60000;
constexpr const char *kSentinelText = "sentinel";

std::wstring lifetime_directory() { return folder_from_unix_variable(L"TRAVEK_LIFETIME_DIR"); }

std::wstring launcher_path(const wchar_t *name) { return lifetime_directory() + L"\\launchers\\" + name + L".exe"; }

void write_file(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

// One test's own TMP and TEMP and working directory, each with a sentinel
// where a stray removal or write would show, and its runs' streams and
// markers beside them.
struct Scratch {
  std::wstring path, temp, cwd;
  explicit Scratch(const std::wstring &name) {
    path = lifetime_directory() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((lifetime_directory() + L"\\runs").c_str(), nullptr);
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    temp = path + L"\\temp";
    cwd = path + L"\\cwd";
    CreateDirectoryW(temp.c_str(), nullptr);
    CreateDirectoryW(cwd.c_str(), nullptr);
    write_file(temp + L"\\sentinel.txt", kSentinelText);
    write_file(cwd + L"\\sentinel.txt", kSentinelText);
  }
  ~Scratch() { remove_tree(path); }
  // What runs left in the temporary folder, the sentinel aside.
  std::vector<std::wstring> left_in_temp() const {
    std::vector<std::wstring> left;
    for (const std::wstring &entry : folder_entries(temp)) {
      if (entry != L"sentinel.txt") left.push_back(entry);
    }
    return left;
  }
  bool sentinels_intact() const {
    return read_file(temp + L"\\sentinel.txt") == kSentinelText &&
           read_file(cwd + L"\\sentinel.txt") == kSentinelText &&
           folder_entries(cwd) == std::vector<std::wstring>{L"sentinel.txt"};
  }
  std::vector<std::wstring> environment(std::vector<std::wstring> changes) const {
    changes.push_back(L"TMP=" + temp);
    changes.push_back(L"TEMP=" + temp);
    return changes;
  }
};

std::map<std::string, std::string> marker_fields(const std::wstring &marker) { return read_marker_fields(marker); }

bool wait_for(const std::wstring &path) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 5) {
    if (path_exists(path)) return true;
    Sleep(5);
  }
  return false;
}

// A launcher started without waiting, its streams in files of the scratch
// folder named after tag, and its application's marker there too.
struct StartedRun {
  PROCESS_INFORMATION parent{};
  std::wstring marker, out, err;
  HANDLE application = nullptr;

  StartedRun(const Scratch &scratch, const wchar_t *launcher, const std::wstring &tag,
             std::vector<std::wstring> changes) {
    marker = scratch.path + L"\\" + tag + L".marker";
    out = scratch.path + L"\\" + tag + L".out";
    err = scratch.path + L"\\" + tag + L".err";
    changes.push_back(L"LIFE_MARKER=" + marker);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out_file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE err_file = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    std::wstring application_path = launcher_path(launcher);
    DWORD start_error = 0;
    start_process(application_path, L"\"" + application_path + L"\"", scratch.environment(changes), scratch.cwd, input,
                  out_file, err_file, &parent, &start_error);
    CloseHandle(out_file);
    CloseHandle(err_file);
    CloseHandle(input);
    REQUIRE(parent.hProcess != nullptr);
  }
  ~StartedRun() {
    if (application != nullptr) {
      TerminateProcess(application, 0);
      WaitForSingleObject(application, kHangLimitMs);
      CloseHandle(application);
    }
    TerminateProcess(parent.hProcess, 0);
    WaitForSingleObject(parent.hProcess, kHangLimitMs);
    CloseHandle(parent.hProcess);
  }
  // Waits for the application's marker and opens the application.
  void wait_for_application() {
    REQUIRE(wait_for(marker));
    DWORD pid = strtoul(marker_fields(marker)["pid"].c_str(), nullptr, 10);
    application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    REQUIRE(application != nullptr);
  }
  // The folder the application runs from.
  std::wstring folder() const {
    std::wstring dll = widen(marker_fields(marker)["dll"]);
    return dll.substr(0, dll.rfind(L'\\'));
  }
  // The parent ended hard, as by Task Manager or a crash.
  void kill_parent() {
    TerminateProcess(parent.hProcess, 1);
    REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  }
  DWORD wait_for_end() {
    REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(parent.hProcess, &code);
    return code;
  }
};

bool process_ended(HANDLE process) { return WaitForSingleObject(process, kHangLimitMs) == WAIT_OBJECT_0; }

// Runs whose parents are killed while their applications run: the
// applications go with them, and the folders stay for a later run. All are
// started before any is killed, so that none collects another's folder.
std::vector<std::wstring> leave_dead_runs(const Scratch &scratch, int count) {
  std::vector<StartedRun *> runs;
  for (int i = 0; i < count; ++i) {
    runs.push_back(new StartedRun(scratch, L"small", L"dead" + std::to_wstring(i), {L"LIFE_WAIT_MS=60000"}));
  }
  std::vector<std::wstring> folders;
  for (StartedRun *run : runs) {
    run->wait_for_application();
    folders.push_back(run->folder());
  }
  for (StartedRun *run : runs) {
    run->kill_parent();
    CHECK(process_ended(run->application));
    delete run;
  }
  return folders;
}

// A run that lasts long enough for its parent's collection to go through.
ProcessResult run_later(const Scratch &scratch, std::vector<std::wstring> changes = {L"LIFE_WAIT_MS=2000"}) {
  std::wstring application = launcher_path(L"small");
  return run_process(application, L"\"" + application + L"\"", scratch.environment(changes), scratch.cwd);
}

}  // namespace

// A helper the application starts and leaves running: it writes its id and
// waits.
SELF_CASE("helper") {
  wchar_t file[4096];
  GetEnvironmentVariableW(L"HELPER_PID_FILE", file, 4096);
  // No doctest assertion here: the helper runs outside the suite.
  std::wstring partial = std::wstring(file) + L".part";
  std::string pid = std::to_string(GetCurrentProcessId());
  HANDLE out = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(out, pid.data(), DWORD(pid.size()), &written, nullptr);
  CloseHandle(out);
  MoveFileExW(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
  Sleep(kHangLimitMs);
}

TEST_CASE("a parent killed while the application runs takes the application along; a later run collects its folder") {
  Scratch scratch(L"killed");
  // A live run, whose folder no other run may touch.
  StartedRun live(scratch, L"small", L"live", {L"LIFE_WAIT_MS=60000"});
  live.wait_for_application();
  // A folder with a run's name that no launcher made.
  std::wstring hand_made = scratch.temp + L"\\onefile_1_000000_AAAAAAAAAAA";
  REQUIRE(CreateDirectoryW(hand_made.c_str(), nullptr));
  write_file(hand_made + L"\\user.txt", "mine");
  // A link under a run's name with a launcher's mark text beside it: what it
  // names is outside the temporary folder and never entered.
  std::wstring outside = scratch.path + L"\\outside";
  REQUIRE(CreateDirectoryW(outside.c_str(), nullptr));
  write_file(outside + L"\\user.txt", "mine");
  std::wstring link = scratch.temp + L"\\onefile_2_000000_BBBBBBBBBBB";
  REQUIRE(make_linux_link(outside, link));
  write_file(link + L".travek-run", "travek run folder\r\n");
  // A folder whose mark is not one a launcher writes.
  std::wstring foreign = scratch.temp + L"\\onefile_3_000000_CCCCCCCCCCC";
  REQUIRE(CreateDirectoryW(foreign.c_str(), nullptr));
  write_file(foreign + L"\\user.txt", "mine");
  write_file(foreign + L".travek-run", "another program's file");

  std::wstring helper_pid_file = scratch.path + L"\\helper.pid";
  std::wstring self = own_executable_path();
  StartedRun killed(
      scratch, L"small", L"killed",
      {L"LIFE_WAIT_MS=60000", L"LIFE_HELPER=\"" + self + L"\" --case helper", L"HELPER_PID_FILE=" + helper_pid_file});
  killed.wait_for_application();
  REQUIRE(wait_for(helper_pid_file));
  HANDLE helper = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(read_file(helper_pid_file)));
  REQUIRE(helper != nullptr);
  std::wstring dead = killed.folder();

  killed.kill_parent();
  // The application ends with its parent; its helper lives on.
  CHECK(process_ended(killed.application));
  CHECK(WaitForSingleObject(helper, 0) == WAIT_TIMEOUT);
  CHECK(path_exists(dead + L"\\main.dll"));
  CHECK(path_exists(dead + L".travek-run"));

  ProcessResult later = run_later(scratch);
  CHECK(later.exit_code == 0);
  CHECK(later.standard_output == "probe ran\r\n");
  CHECK(later.standard_error.empty());
  CHECK(!path_exists(dead));
  CHECK(!path_exists(dead + L".travek-run"));
  CHECK(path_exists(live.folder() + L"\\main.dll"));
  CHECK(path_exists(live.folder() + L".travek-run"));
  CHECK(read_file(hand_made + L"\\user.txt") == "mine");
  CHECK(read_file(outside + L"\\user.txt") == "mine");
  CHECK(path_exists(link + L".travek-run"));
  CHECK(read_file(foreign + L"\\user.txt") == "mine");
  CHECK(read_file(foreign + L".travek-run") == "another program's file");
  CHECK(scratch.sentinels_intact());
  remove_linux_link(link);

  TerminateProcess(helper, 0);
  WaitForSingleObject(helper, kHangLimitMs);
  CloseHandle(helper);
}

TEST_CASE("a parent killed while it unpacks leaves a half-filled folder that a later run collects") {
  Scratch scratch(L"unpacking");
  {
    StartedRun unpacking(scratch, L"large", L"large", {});
    bool seen = false;
    for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 1) {
      for (const std::wstring &entry : scratch.left_in_temp()) {
        seen = seen || path_exists(scratch.temp + L"\\" + entry + L"\\main.dll");
      }
      if (!seen) Sleep(1);
    }
    REQUIRE(seen);
    unpacking.kill_parent();
  }
  CHECK(scratch.left_in_temp().size() == 2);  // the folder and its mark

  ProcessResult later = run_later(scratch);
  CHECK(later.exit_code == 0);
  CHECK(later.standard_output == "probe ran\r\n");
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// The application starts its own launcher again and ends 0.7 s later; the
// new instance reads a payload file at once and 1.5 s later.
TEST_CASE("an application that restarts itself keeps the folder until the new instance ends") {
  Scratch scratch(L"restart");
  ProcessResult run = run_later(scratch, {L"LIFE_RESTART=1"});
  CHECK(run.exit_code == 0);
  CHECK(run.standard_output == "probe ran\r\nrestarted ran\r\nfirst_open=1\r\nsecond_open=1\r\n");
  CHECK(run.standard_error.empty());
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

TEST_CASE("twenty simultaneous starts with two dead folders to collect: every run right, nothing left") {
  Scratch scratch(L"crowd");
  std::vector<std::wstring> dead = leave_dead_runs(scratch, 2);
  CHECK(scratch.left_in_temp().size() == 4);

  std::vector<StartedRun *> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(new StartedRun(scratch, L"small", L"crowd" + std::to_wstring(i),
                                  {L"LIFE_WAIT_MS=1000", L"LIFE_EXIT_CODE=" + std::to_wstring(i + 1)}));
  }
  for (int i = 0; i < 20; ++i) {
    CAPTURE(i);
    CHECK(runs[i]->wait_for_end() == DWORD(i + 1));
    CHECK(read_file(runs[i]->out) == "probe ran\r\n");
    CHECK(read_file(runs[i]->err).empty());
    delete runs[i];
  }
  for (const std::wstring &folder : dead) CHECK(!path_exists(folder));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// A console event calls the collection off between two entries: a removal
// whose stop is already set leaves the whole tree, and one without removes it.
TEST_CASE("a removal that is called off leaves the rest of the tree for later") {
  Scratch scratch(L"called_off");
  std::wstring tree = scratch.temp + L"\\tree";
  REQUIRE(CreateDirectoryW(tree.c_str(), nullptr));
  REQUIRE(CreateDirectoryW((tree + L"\\sub").c_str(), nullptr));
  write_file(tree + L"\\a.txt", "a");
  write_file(tree + L"\\sub\\b.txt", "b");
  std::atomic<bool> stop{true};
  remove_directory_tree(tree.c_str(), &stop);
  CHECK(read_file(tree + L"\\a.txt") == "a");
  CHECK(read_file(tree + L"\\sub\\b.txt") == "b");
  stop.store(false);
  remove_directory_tree(tree.c_str(), &stop);
  CHECK(!path_exists(tree));
  CHECK(scratch.sentinels_intact());
}
