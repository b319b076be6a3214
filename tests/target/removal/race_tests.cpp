// Removals under an adversary on the same machine: a folder being removed has
// its name exchanged with a link to a sentinel folder every half millisecond
// (from the Linux side), whether a later run collects it as a dead run's, the
// run removes its own folder at its end, or a kept folder's sibling goes; and
// a dead folder that cannot be removed does not hold up the runs after it.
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
constexpr int kSentinelFiles = 40;

std::wstring lifetime_directory() { return folder_from_unix_variable(L"TRAVEK_LIFETIME_DIR"); }

std::wstring launcher_path() { return lifetime_directory() + L"\\launchers\\small.exe"; }

std::wstring environment_text(const wchar_t *name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);  // without the NUL; 4096 or more: too long
  return length == 0 || length >= 4096 ? std::wstring() : std::wstring(value, length);
}

void write_file(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool wait_for(const std::wstring &path) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 5) {
    if (path_exists(path)) return true;
    Sleep(5);
  }
  return false;
}

// One test's own TMP and TEMP and working directory, and outside them a
// sentinel folder of 40 files with a Linux link to it, the name that the
// swaps put in place of the folder removed. (Wine unlinks a file set for
// deletion by its path when its handle closes, after a check that the path
// still names it: a swap between the two, microseconds apart inside Wine's
// server, would reach a file of the same name in the sentinel, which the
// launcher cannot prevent there. The sentinel's names are its own.)
struct Scratch {
  std::wstring path, temp, cwd, sentinel, link;
  explicit Scratch(const std::wstring &name) {
    path = lifetime_directory() + L"\\races\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((lifetime_directory() + L"\\races").c_str(), nullptr);
    remove_tree(path);
    REQUIRE(CreateDirectoryW(path.c_str(), nullptr));
    temp = path + L"\\temp";
    cwd = path + L"\\cwd";
    sentinel = path + L"\\sentinel";
    link = path + L"\\swapped_in";
    CreateDirectoryW(temp.c_str(), nullptr);
    CreateDirectoryW(cwd.c_str(), nullptr);
    CreateDirectoryW(sentinel.c_str(), nullptr);
    for (const std::wstring &name : sentinel_names()) write_file(sentinel + L"\\" + name, "the user's file");
    REQUIRE(make_linux_link(sentinel, link));
  }
  ~Scratch() {
    remove_linux_link(link);
    remove_tree(path);
  }
  static std::vector<std::wstring> sentinel_names() {
    std::vector<std::wstring> names;
    for (int i = 0; i < kSentinelFiles; ++i) names.push_back(L"sentinel_" + std::to_wstring(i) + L".txt");
    return names;
  }
  // The sentinel's files that are still there, whole.
  int sentinel_files_left() const {
    int left = 0;
    for (const std::wstring &name : sentinel_names()) left += read_file(sentinel + L"\\" + name) == "the user's file";
    return left;
  }
  std::vector<std::wstring> environment(std::vector<std::wstring> changes) const {
    changes.push_back(L"TMP=" + temp);
    changes.push_back(L"TEMP=" + temp);
    return changes;
  }
  // What runs left in the temporary folder.
  std::vector<std::wstring> left_in_temp() const { return folder_entries(temp); }
};

// The Linux helper that exchanges two names every half millisecond, started
// with no stream of this process, until stop() (which puts the names back).
struct NameSwapper {
  std::wstring control;
  HANDLE process = nullptr;
  NameSwapper(const Scratch &scratch, const std::wstring &first, const std::wstring &second) {
    // A folder of its own: an earlier helper's word to stop must not reach it.
    static int started_helpers = 0;
    control = scratch.path + L"\\swapper" + std::to_wstring(++started_helpers);
    REQUIRE(CreateDirectoryW(control.c_str(), nullptr));
    std::wstring helper = environment_text(L"TRAVEK_SWAP_HELPER");
    REQUIRE(!helper.empty());
    std::wstring line = L"/usr/bin/python3 \"" + helper + L"\" \"" + unix_path_of(first) + L"\" \"" +
                        unix_path_of(second) + L"\" \"" + unix_path_of(control) + L"\"";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION started{};
    DWORD start_error = 0;
    bool ok = start_process(L"", line, {}, L"", null_device, null_device, null_device, &started, &start_error);
    CloseHandle(null_device);
    REQUIRE(ok);
    process = started.hProcess;
    REQUIRE(wait_for(control + L"\\ready"));
  }
  // The number of exchanges made.
  unsigned long stop() {
    write_file(control + L"\\stop", "");
    bool done = wait_for(control + L"\\done");
    WaitForSingleObject(process, kHangLimitMs);
    CloseHandle(process);
    process = nullptr;
    return done ? strtoul(read_file(control + L"\\done").c_str(), nullptr, 10) : 0;
  }
  ~NameSwapper() {
    if (process != nullptr) stop();
  }
};

// A launcher started without waiting, its streams in files of the scratch
// folder named after tag, and its application's marker there too.
struct StartedRun {
  PROCESS_INFORMATION parent{};
  std::wstring marker, out, err;
  HANDLE application = nullptr;

  StartedRun(const Scratch &scratch, const std::wstring &tag, std::vector<std::wstring> changes) {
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
    DWORD start_error = 0;
    start_process(launcher_path(), L"\"" + launcher_path() + L"\"", scratch.environment(changes), scratch.cwd, input,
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
  void wait_for_application() {
    REQUIRE(wait_for(marker));
    DWORD pid = strtoul(read_marker_fields(marker)["pid"].c_str(), nullptr, 10);
    application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    REQUIRE(application != nullptr);
  }
  // The folder the application runs from.
  std::wstring folder() const {
    std::wstring dll = widen(read_marker_fields(marker)["dll"]);
    return dll.substr(0, dll.rfind(L'\\'));
  }
  DWORD wait_for_end() {
    REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(parent.hProcess, &code);
    return code;
  }
};

// Runs whose parents are killed while their applications run: the folders
// and their marks stay, as a crash leaves them. All start before any is
// killed, so that none collects another's folder.
std::vector<std::wstring> leave_dead_runs(const Scratch &scratch, int count) {
  std::vector<StartedRun *> runs;
  for (int i = 0; i < count; ++i)
    runs.push_back(new StartedRun(scratch, L"dead" + std::to_wstring(i), {L"LIFE_WAIT_MS=60000"}));
  std::vector<std::wstring> folders;
  for (StartedRun *run : runs) {
    run->wait_for_application();
    folders.push_back(run->folder());
  }
  for (StartedRun *run : runs) {
    TerminateProcess(run->parent.hProcess, 1);
    CHECK(WaitForSingleObject(run->parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    CHECK(WaitForSingleObject(run->application, kHangLimitMs) == WAIT_OBJECT_0);
    delete run;
  }
  for (const std::wstring &folder : folders) REQUIRE(path_exists(folder + L"\\main.dll"));
  return folders;
}

// A run long enough for its collection to go through every dead folder.
ProcessResult run_later(const Scratch &scratch, const wchar_t *wait = L"LIFE_WAIT_MS=1000") {
  return run_process(launcher_path(), L"\"" + launcher_path() + L"\"", scratch.environment({wait}), scratch.cwd);
}

void check_plain_run(const ProcessResult &run) {
  CHECK(run.exit_code == 0);
  CHECK(run.standard_output == "probe ran\r\n");
  CHECK(run.standard_error.empty());
}

// A kept folder's sibling as a heal leaves it: files on two levels.
void make_old_sibling(const std::wstring &folder) {
  REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
  REQUIRE(CreateDirectoryW((folder + L"\\data").c_str(), nullptr));
  write_file(folder + L"\\main.dll", "MZ");
  for (int i = 0; i < 20; ++i) write_file(folder + L"\\data\\user_file_" + std::to_wstring(i), "packed");
  for (int i = 0; i < 20; ++i) write_file(folder + L"\\user_file_" + std::to_wstring(20 + i), "packed");
}

}  // namespace

// The sentinel keeps every file while the removed folder's name (or a level
// below it) is swapped with a link to it; once the swaps end, the folder goes.
TEST_CASE("a dead run's folder swapped with a link while three later runs collect: the sentinel keeps every file") {
  Scratch scratch(L"collect");
  std::wstring dead = leave_dead_runs(scratch, 1)[0];
  {
    NameSwapper swapper(scratch, dead, scratch.link);
    for (int run = 0; run < 3; ++run) {
      CAPTURE(run);
      check_plain_run(run_later(scratch));
    }
    MESSAGE("exchanges: " << swapper.stop());
  }
  MESSAGE("sentinel files left: " << scratch.sentinel_files_left());
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
  check_plain_run(run_later(scratch));
  CHECK(!path_exists(dead));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
}

TEST_CASE("a run's own folder swapped with a link while the run ends: the sentinel keeps every file") {
  Scratch scratch(L"final");
  for (int round = 0; round < 2; ++round) {
    CAPTURE(round);
    StartedRun run(scratch, L"final" + std::to_wstring(round), {L"LIFE_WAIT_MS=1500"});
    run.wait_for_application();
    std::wstring folder = run.folder();
    {
      NameSwapper swapper(scratch, folder, scratch.link);
      CHECK(run.wait_for_end() == 0);
      CHECK(read_file(run.out) == "probe ran\r\n");
      MESSAGE("exchanges: " << swapper.stop());
    }
    MESSAGE("sentinel files left: " << scratch.sentinel_files_left());
    CHECK(scratch.sentinel_files_left() == kSentinelFiles);
    // What a removal refused while the names lied goes now.
    remove_directory_tree(folder.c_str());
    CHECK(!path_exists(folder));
  }
}

TEST_CASE("a kept folder's sibling swapped with a link while it is removed: the sentinel keeps every file") {
  struct Row {
    const char *rule;
    const wchar_t *swapped;  // below the sibling; empty: the sibling itself
  };
  const Row rows[] = {
      {"the sibling's own name", L""},
      {"a level below it, while the walk is in it", L"\\data"},
  };
  for (const Row &row : rows) {
    CAPTURE(std::string(row.rule));
    Scratch scratch(L"sibling");
    // A fresh sibling each round: the first removal that gets through ends the race.
    for (int round = 0; round < 4; ++round) {
      CAPTURE(round);
      std::wstring sibling = scratch.temp + L"\\app.travek-000" + std::to_wstring(round) + L".old";
      make_old_sibling(sibling);
      {
        NameSwapper swapper(scratch, sibling + row.swapped, scratch.link);
        remove_directory_tree(sibling.c_str());
        MESSAGE("exchanges: " << swapper.stop());
      }
      MESSAGE("sentinel files left: " << scratch.sentinel_files_left());
      CHECK(scratch.sentinel_files_left() == kSentinelFiles);
      remove_directory_tree(sibling.c_str());
      CHECK(!path_exists(sibling));
    }
  }
}

// Dead folders that cannot be removed this time (a file that another program
// holds open without delete sharing, a Linux link that Win32 cannot remove)
// stay for a later run; each run still ends as usual, and the dead folders
// behind them go.
TEST_CASE("dead folders that cannot be removed hold up no run and none of the folders behind them") {
  Scratch scratch(L"unremovable");
  std::vector<std::wstring> dead = leave_dead_runs(scratch, 4);
  HANDLE held = CreateFileW((dead[0] + L"\\data\\notes.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  REQUIRE(held != INVALID_HANDLE_VALUE);
  std::wstring link = dead[1] + L"\\data\\link_out";
  REQUIRE(make_linux_link(scratch.sentinel, link));
  for (int run = 0; run < 3; ++run) {
    CAPTURE(run);
    check_plain_run(run_later(scratch, L"LIFE_WAIT_MS=500"));
  }
  CHECK(path_exists(dead[0] + L"\\data\\notes.txt"));
  CHECK(path_exists(link));
  for (size_t i = 0; i < 2; ++i) CHECK(path_exists(dead[i] + L".travek-run"));
  for (size_t i = 2; i < dead.size(); ++i) {
    CHECK(!path_exists(dead[i]));
    CHECK(!path_exists(dead[i] + L".travek-run"));
  }
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
  CloseHandle(held);
  remove_linux_link(link);
  // Left for a later run, which takes them once nothing is in the way.
  check_plain_run(run_later(scratch, L"LIFE_WAIT_MS=500"));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
}

// Wine lists a Linux link to a file as a plain file, with the file ID of the
// file it names: the collection still takes none of the files the links name,
// and once the links are gone a later run takes the folder.
TEST_CASE("a dead run's folder holding links to the sentinel's files: the collection takes none of them") {
  Scratch scratch(L"file_links");
  std::wstring dead = leave_dead_runs(scratch, 1)[0];
  std::vector<std::wstring> links;
  for (const std::wstring &name : Scratch::sentinel_names()) {
    links.push_back(dead + L"\\data\\" + name);
    REQUIRE(make_linux_link(scratch.sentinel + L"\\" + name, links.back()));
  }
  check_plain_run(run_later(scratch, L"LIFE_WAIT_MS=500"));
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
  for (const std::wstring &link : links) remove_linux_link(link);
  check_plain_run(run_later(scratch, L"LIFE_WAIT_MS=500"));
  CHECK(!path_exists(dead));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinel_files_left() == kSentinelFiles);
}
