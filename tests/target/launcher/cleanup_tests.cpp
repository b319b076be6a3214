#include <doctest/doctest.h>

#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/undo_steps.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "paths/directory_removal.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "payload/target_directory.h"
#include "tests/target/payload/fixtures.h"
#include "tests/target/support/self_case.h"

namespace {

// What create_target_directory does once it has made the directory: the run
// owns it, and its removal is on the undo stack.
void own_target_directory() {
  unpack_directory_owned.store(true);
  push_undo_step(remove_owned_unpack_directory);
}

}  // namespace

SELF_CASE("control_event") {
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  if (environment_value(L"TRAVEK_TEST_STARTED") == L"1") own_target_directory();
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
      held = CreateFileW((target + L"\\a\\b\\deep.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
      REQUIRE(held != INVALID_HANDLE_VALUE);
    }
    ProcessResult result = run_self_case(
        "control_event", {L"TRAVEK_TEST_TARGET=" + target, L"TRAVEK_TEST_EVENT=" + std::to_wstring(row.event),
                          std::wstring(L"TRAVEK_TEST_STARTED=") + (row.started ? L"1" : L"0")});
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == "");
    CHECK(result.standard_error == "");
    CHECK(is_directory(target) == row.remains);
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
// that ignores the end is terminated as interrupted, never as a success,
// once a grace period (here a short one) has passed.
TEST_CASE("the clean-up stops a running child") {
  struct Row {
    const char *rule;
    bool ignores_end;
    DWORD grace_period_ms;
    DWORD exit_code;
  };
  const Row rows[] = {
      {"a child that ends in time is not terminated", false, kChildGracePeriodMs, 7},
      {"a child that ignores the end is terminated", true, 100, kTerminatedChildExitCode},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    child_grace_period_ms = row.grace_period_ms;
    std::wstring name =
        L"travek_payload_child_" + std::to_wstring(GetCurrentProcessId()) + (row.ignores_end ? L"_i" : L"_e");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (name + L"_ready").c_str());
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + L"_go").c_str());
    SetEnvironmentVariableW(L"TRAVEK_TEST_EVENT_NAME", name.c_str());
    SetEnvironmentVariableW(L"TRAVEK_TEST_IGNORE_END", row.ignores_end ? L"1" : L"0");
    std::wstring self = own_executable_path();
    std::wstring line = L"\"" + self + L"\" --case child_waits_then_exits";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    REQUIRE(
        CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    CloseHandle(process.hThread);
    WaitForSingleObject(ready, INFINITE);

    child_process_handle = process.hProcess;
    unpack_directory_owned.store(false);
    SetEvent(go);
    cleanup_child_and_directory();
    CHECK(child_process_handle == process.hProcess);  // closing it is the main thread's
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CHECK(code == row.exit_code);
    child_process_handle = nullptr;
    child_grace_period_ms = kChildGracePeriodMs;
    CloseHandle(process.hProcess);
    CloseHandle(ready);
    CloseHandle(go);
  }
}

namespace {

std::wstring extended_path(const std::wstring &path) { return L"\\\\?\\" + path; }

// Makes every level of a long path, then the file, through extended paths.
void make_long_file(const std::wstring &path, const std::string &data) {
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(extended_path(path.substr(0, at)).c_str(), nullptr);
  }
  HANDLE file = CreateFileW(extended_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(file);
}

// Every entry left below directory, as relative names, links not entered.
void collect_entries(const std::wstring &directory, const std::wstring &prefix, std::vector<std::wstring> &entries) {
  for (const std::wstring &name : folder_entries(directory)) {
    entries.push_back(prefix + name);
    DWORD attributes = GetFileAttributesW(extended_path(directory + L"\\" + name).c_str());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      collect_entries(directory + L"\\" + name, prefix + name + L"\\", entries);
    }
  }
}

DWORD WINAPI close_after_a_second(void *file) {
  Sleep(1000);
  CloseHandle(static_cast<HANDLE>(file));
  return 0;
}

}  // namespace

namespace {

// A refusal, in place of the extended form.
constexpr const wchar_t *kRefused = nullptr;

struct ExtendedPathRow {
  std::wstring path;
  const wchar_t *extended;  // kRefused: build_extended_path gives 0
  size_t capacity = kRemovalPathUnits;
};

// A drive path of exactly units units: "C:\" and one level.
std::wstring drive_path_of_length(size_t units) { return L"C:\\" + std::wstring(units - 3, L'd'); }

}  // namespace

// Only a level below a drive or a share is ever walked: anything whose walk
// could reach elsewhere, or depend on the current directory, gives 0.
TEST_CASE("build_extended_path names only a directory below a root") {
  const std::wstring longest = drive_path_of_length(kRemovalPathUnits - 1 - 4);
  const std::wstring longest_extended = L"\\\\?\\" + longest;
  const std::wstring longest_share = L"\\\\s\\h\\" + std::wstring(kRemovalPathUnits - 1 - 8 - 4, L'd');
  const std::wstring longest_share_extended = L"\\\\?\\UNC\\" + longest_share.substr(2);
  const ExtendedPathRow rows[] = {
      // Drive paths: a level below the drive gets "\\?\", and "/" becomes "\".
      {L"C:\\a", L"\\\\?\\C:\\a"},
      {L"c:\\Users\\me\\Temp\\onefile_1", L"\\\\?\\c:\\Users\\me\\Temp\\onefile_1"},
      {L"Z:/a/b", L"\\\\?\\Z:\\a\\b"},
      {L"C:\\...\\.a\\a..", L"\\\\?\\C:\\...\\.a\\a.."},
      {L"C:\\", kRefused},
      {L"C:/", kRefused},
      {L"C:\\a\\", kRefused},
      {L"C:\\a\\\\b", kRefused},
      {L"1:\\a", kRefused},
      // UNC paths: server and share are the root; a level below it gets "\\?\UNC\".
      {L"\\\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
      {L"//server/share/a/b", L"\\\\?\\UNC\\server\\share\\a\\b"},
      {L"\\/server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
      {L"\\\\server\\share\\a\\", kRefused},
      {L"\\\\server\\\\share\\a", kRefused},
      {L"\\\\server", kRefused},
      {L"\\\\", kRefused},
      // Extended paths are taken as they stand, when they name a drive or a share and a level below it.
      {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
      {L"\\\\?\\C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
      {L"\\\\?\\C:\\", kRefused},
      {L"\\\\?\\C:", kRefused},
      {L"\\\\?\\C:a", kRefused},
      {L"\\\\?\\C:/a", kRefused},
      {L"\\\\?\\\\a", kRefused},
      {L"\\\\?\\", kRefused},
      // A drive's device path is its extended path; a level below the drive is needed as for any drive path.
      {L"\\\\.\\C:\\a", L"\\\\?\\C:\\a"},
      {L"//./C:/a/b", L"\\\\?\\C:\\a\\b"},
      {L"\\\\.\\C:\\", kRefused},
      {L"\\\\.\\C:", kRefused},
      {L"\\\\.\\C:\\a\\..", kRefused},
      // Other device paths, and extended paths that name no drive, are nobody's target directory.
      {L"\\\\.\\pipe\\a", kRefused},
      {L"\\\\?\\pipe\\a", kRefused},
      {L"//?/C:/a", kRefused},
      {L"\\\\?/UNC/server/share/a", kRefused},
      {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\a", kRefused},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a", kRefused},
      {L"\\??\\C:\\a", kRefused},
      // Relative, rooted and drive-relative paths depend on the current directory or drive.
      {L"", kRefused},
      {L"a", kRefused},
      {L"a\\b", kRefused},
      {L".\\a", kRefused},
      {L"..\\a", kRefused},
      {L"\\a", kRefused},
      {L"/a", kRefused},
      {L"C:a", kRefused},
      {L"C:", kRefused},
      // "." and ".." levels anywhere: the extended form would keep them as names.
      {L"C:\\.", kRefused},
      {L"C:\\..", kRefused},
      {L"C:\\a\\.", kRefused},
      {L"C:\\a\\..", kRefused},
      {L"C:\\.\\a", kRefused},
      {L"C:\\..\\a", kRefused},
      {L"C:\\a\\..\\b", kRefused},
      {L"C:/a/./b", kRefused},
      {L"\\\\server\\share\\..", kRefused},
      {L"\\\\server\\share\\.\\a", kRefused},
      {L"\\\\server\\..\\a", kRefused},
      {L"\\\\..\\share\\a", kRefused},
      {L"\\\\?\\C:\\a\\..\\b", kRefused},
      {L"\\\\?\\UNC\\server\\share\\..", kRefused},
      {L"\\\\?\\UNC\\..\\share\\a", kRefused},
      // Share roots: the share itself is a root, never a directory below one.
      {L"\\\\server\\share", kRefused},
      {L"//server/share", kRefused},
      {L"\\\\server\\share\\", kRefused},
      {L"\\\\?\\UNC\\server\\share", kRefused},
      {L"\\\\?\\UNC\\server\\share\\", kRefused},
      {L"\\\\?\\UNC\\server", kRefused},
      // Overlong paths: the extended form with its NUL fills the removal buffer at most.
      {longest, longest_extended.c_str()},
      {longest + L"d", kRefused},
      {longest_share, longest_share_extended.c_str()},
      {longest_share + L"d", kRefused},
      {L"\\\\?\\" + longest, longest_extended.c_str()},
      {L"\\\\?\\" + longest + L"d", kRefused},
      // Capacity edges: the form and its NUL must fit the capacity given.
      {L"C:\\a", L"\\\\?\\C:\\a", 9},
      {L"C:\\a", kRefused, 8},
      {L"\\\\s\\h\\a", L"\\\\?\\UNC\\s\\h\\a", 14},
      {L"\\\\s\\h\\a", kRefused, 13},
      {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a", 9},
      {L"\\\\?\\C:\\a", kRefused, 8},
      {L"C:\\a", kRefused, 1},
      {L"C:\\a", kRefused, 0},
  };
  constexpr wchar_t kUntouched = L'#';
  constexpr size_t kGuardUnits = 16;
  for (const ExtendedPathRow &row : rows) {
    CAPTURE(
        narrow(row.path.size() > 80 ? row.path.substr(0, 40) + L"..." + std::to_wstring(row.path.size()) : row.path));
    CAPTURE(row.capacity);
    // Units past the capacity show a write beyond it.
    std::vector<wchar_t> buffer(row.capacity + kGuardUnits, kUntouched);
    size_t length = build_extended_path(row.path.c_str(), buffer.data(), row.capacity);
    if (row.extended == kRefused) {
      CHECK(length == 0);
    } else {
      CHECK(length == wcslen(row.extended));
      CHECK(std::wstring(buffer.data()) == row.extended);
    }
    CHECK(std::count(buffer.begin() + static_cast<ptrdiff_t>(row.capacity), buffer.end(), kUntouched) ==
          static_cast<ptrdiff_t>(kGuardUnits));
  }
}

// The tests' own clean-up (remove_tree of the support library) removes a link
// as itself, whether it lies below the tree or is the tree: what it names
// keeps every byte.
TEST_CASE("the tests' remove_tree takes links, never what they name") {
  std::wstring base = scratch_path(L"support_removal");
  std::wstring sentinel = base + L"\\sentinel", tree = base + L"\\tree";
  make_file(sentinel + L"\\keep.txt", "the user's file");
  make_file(sentinel + L"\\folder\\keep.bin", pattern_bytes(5000, 9));
  const std::map<std::wstring, std::string> sentinel_files = files_below(sentinel);
  make_file(tree + L"\\sub\\plain.txt", "plain");
  REQUIRE(make_linux_link(sentinel, tree + L"\\folder_link"));
  REQUIRE(make_linux_link(sentinel + L"\\keep.txt", tree + L"\\sub\\file_link"));
  REQUIRE(make_linux_link(sentinel, base + L"\\tree_link"));
  for (const std::wstring &removed : {tree, base + L"\\tree_link"}) {
    CAPTURE(narrow(removed));
    remove_tree(removed);
    CHECK(!path_exists(removed));
    CHECK(files_below(sentinel) == sentinel_files);
  }
  remove_tree(base);
  CHECK(!path_exists(base));
}

SELF_CASE("remove_target") {
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  own_target_directory();
  cleanup_child_and_directory();
}

// The removal deletes the whole target directory and nothing outside it: a
// sentinel folder keeps every byte, whether it is the working directory or
// the place that links inside the target directory name.
TEST_CASE("the removal takes the target directory and nothing else") {
  enum Setup {
    kLongNameInWorkingDirectory,
    kLongestTargetPath,
    kLinksOut,
    kReadOnly,
    kHeldBriefly,
    kHeldForGood,
    kManyFiles
  };
  struct Row {
    const char *rule;
    Setup setup;
    bool remains;
  };
  const Row rows[] = {
      // Paths beyond MAX_PATH.
      {"a 1023-unit name, run from the sentinel as working directory", kLongNameInWorkingDirectory, false},
      // Wine stores a path on the Linux side below its prefix, whose 4096-byte
      // path limit keeps a 4095-unit path out of reach.
      {"a file at a 3900-unit path", kLongestTargetPath, false},
      // Links are removed as links or left, never entered.
      {"a directory link and a file link to the sentinel", kLinksOut, false},
      // What the application leaves in the way.
      {"a read-only file in a read-only folder", kReadOnly, false},
      {"a file held open for a second goes once it is closed", kHeldBriefly, false},
      {"a file held open for good keeps the directory, quietly", kHeldForGood, true},
      {"10,000 files", kManyFiles, false},
  };
  for (const Row &row : rows) {
    CAPTURE(std::string(row.rule));
    std::wstring base = scratch_path(L"removal");
    std::wstring sentinel = base + L"\\sentinel";
    make_file(sentinel + L"\\keep.txt", "the user's file");
    make_file(sentinel + L"\\folder\\keep.bin", pattern_bytes(5000, 9));
    const std::map<std::wstring, std::string> sentinel_files = files_below(sentinel);
    std::wstring target = base + L"\\onefile_target";
    std::wstring working_directory = base;
    std::vector<std::wstring> links;
    HANDLE held = INVALID_HANDLE_VALUE;
    make_file(target + L"\\main.dll", "MZ");
    switch (row.setup) {
      case kLongNameInWorkingDirectory:
        working_directory = sentinel;
        make_long_file(target + L"\\" + name_of_length(1023), "long");
        break;
      case kLongestTargetPath: {
        std::wstring deep = target + L"\\" + name_of_length(3900 - target.size() - 1);
        REQUIRE(deep.size() == 3900);
        make_long_file(deep, "deepest");
        break;
      }
      case kLinksOut:
        links = {target + L"\\folder_link", target + L"\\sub\\file_link"};
        make_file(target + L"\\sub\\plain.txt", "plain");
        REQUIRE(make_linux_link(sentinel, links[0]));
        REQUIRE(make_linux_link(sentinel + L"\\keep.txt", links[1]));
        break;
      case kReadOnly:
        make_file(target + L"\\locked\\read_only.txt", "read-only");
        SetFileAttributesW((target + L"\\locked\\read_only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        SetFileAttributesW((target + L"\\locked").c_str(), FILE_ATTRIBUTE_READONLY);
        break;
      case kHeldBriefly:
      case kHeldForGood:
        make_file(target + L"\\a\\held.bin", "held");
        held = CreateFileW((target + L"\\a\\held.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
        REQUIRE(held != INVALID_HANDLE_VALUE);
        if (row.setup == kHeldBriefly) {
          CloseHandle(CreateThread(nullptr, 0, close_after_a_second, held, 0, nullptr));
          held = INVALID_HANDLE_VALUE;
        }
        break;
      case kManyFiles:
        for (int i = 0; i < 10000; ++i) {
          make_long_file(target + L"\\group" + std::to_wstring(i / 500) + L"\\file" + std::to_wstring(i) + L".txt",
                         "x");
        }
        break;
    }
    ProcessResult result =
        run_process(own_executable_path(), L"\"" + own_executable_path() + L"\" --case remove_target",
                    {L"TRAVEK_TEST_TARGET=" + target}, working_directory);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == "");
    CHECK(result.standard_error == "");
    CHECK(files_below(sentinel) == sentinel_files);
    std::vector<std::wstring> left;
    collect_entries(target, L"", left);
    if (row.remains) {
      CHECK(is_directory(target));
    } else if (!links.empty() && is_directory(target)) {
      // Under Wine a Linux link cannot be removed through Win32: only the
      // links, and the folders that hold them, may stay.
      for (const std::wstring &name : left)
        CHECK((name == L"folder_link" || name == L"sub" || name == L"sub\\file_link"));
    } else {
      CHECK(!path_exists(target));
    }
    for (const std::wstring &link : links) remove_linux_link(link);
    remove_tree(base);
  }
}

SELF_CASE("child_launch_fails") {
  static std::string data = attached_data(compress_frame(entry_stream({{L"main.dll", "MZ"}, {L"a\\b.txt", "b"}})));
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  static wchar_t program[] = L"launcher.exe";
  static wchar_t *arguments[] = {program, nullptr};
  program_arguments = arguments;
  program_argument_count = 1;
  system_calls.create_process = [](LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                   LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  };
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  create_target_directory(target_directory);
  extract_entries();
  exit(run_child_instance(nullptr));
}

// A child that cannot be started ends the run with its line, and the
// unpacked application goes with the target directory.
TEST_CASE("a failed child launch leaves no target directory") {
  std::wstring base = scratch_path(L"launch");
  std::wstring target = base + L"\\target";
  ProcessResult result = run_self_case("child_launch_fails", {L"TRAVEK_TEST_TARGET=" + target});
  CHECK(result.exit_code == 2);
  CHECK(result.standard_output == "");
  // The system text is Wine's for the code.
  CHECK(output_lines(result.standard_error) ==
        std::vector<std::string>{"Error, couldn't launch child ([Error 5] Access denied.)"});
  CHECK(folder_entries(base).empty());
  remove_tree(base);
}

SELF_CASE("interrupted_before_the_directory") {
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  // The console event came first: its clean-up found nothing made.
  console_ctrl_handler(CTRL_C_EVENT);
  create_target_directory(target_directory);
  puts("made");  // never reached: the main thread stops for good
}

// An event that comes before the target directory is made means it is
// never made, so the clean-up that already ran has nothing left behind.
TEST_CASE("a console event before the target directory exists keeps it from being made") {
  std::wstring base = scratch_path(L"early_event");
  std::wstring target = base + L"\\target";
  CreateDirectoryW(base.c_str(), nullptr);
  std::wstring self = own_executable_path();
  PROCESS_INFORMATION process{};
  DWORD start_error = 0;
  REQUIRE(start_process(self, L"\"" + self + L"\" --case interrupted_before_the_directory",
                        {L"TRAVEK_TEST_TARGET=" + target}, base, nullptr, nullptr, nullptr, &process, &start_error));
  // The process waits for the system's default handling, which a test never delivers.
  CHECK(WaitForSingleObject(process.hProcess, 2000) == WAIT_TIMEOUT);
  CHECK(!path_exists(target));
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  remove_tree(base);
}
