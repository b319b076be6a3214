// Run marks as proof: a mark names the folder it was made for, so that marks
// that lie (copied, linked, beside a link) never let a run remove anything
// outside the launcher's own folders; a child holds only a mark bound to its
// folder; and a fresh run whose name is taken (a spec whose only identity
// token is {PID}) collects a dead run's folder there, takes over a stale mark
// alone and refuses anything else with one line and nothing made.
#include <doctest/doctest.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "base/system_calls.h"
#include "paths/folder_identity.h"
#include "payload/run_mark.h"
#include "payload/target_directory.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No run of these launchers takes this long; a run that does has hung.
constexpr DWORD kHangLimitMs = 60000;
constexpr const char *kSentinelText = "sentinel";
constexpr const char *kOldMarkLine = "travek run folder\r\n";

std::wstring marks_directory() { return folder_from_unix_variable(L"TRAVEK_MARKS_DIR"); }

std::wstring launcher_path(const wchar_t *name) { return marks_directory() + L"\\launchers\\" + name + L".exe"; }

std::wstring environment_value(const wchar_t *name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);  // without the NUL; 0 when unset
  return length == 0 || length >= 4096 ? std::wstring() : std::wstring(value, length);
}

void write_file(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

void make_folder(const std::wstring &path, const std::string &text) {
  REQUIRE(CreateDirectoryW(path.c_str(), nullptr));
  write_file(path + L"\\user.txt", text);
}

FolderIdentity identity_of(const std::wstring &folder) {
  HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  REQUIRE(handle != INVALID_HANDLE_VALUE);
  FolderIdentity identity{};
  REQUIRE(read_folder_identity(handle, &identity));
  CloseHandle(handle);
  return identity;
}

// The line a launcher writes for the folder at path (or that was at it).
std::string mark_line_of(const std::wstring &folder) {
  char text[kRunMarkBytes];
  write_run_mark_text(identity_of(folder), text);
  return std::string(text, kRunMarkBytes);
}

// The mark names this very folder.
bool mark_names(const std::wstring &folder) {
  std::string line = read_file(folder + kRunMarkSuffix);
  FolderIdentity named{};
  return read_run_mark_text(line.data(), line.size(), &named) && same_folder_identity(named, identity_of(folder));
}

// Open by anyone else than the instances of its run: no open for delete alone.
bool mark_held(const std::wstring &folder) {
  HANDLE alone = CreateFileW((folder + kRunMarkSuffix).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
  return alone == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION;
}

bool wait_for(const std::wstring &path) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 5) {
    if (path_exists(path)) return true;
    Sleep(5);
  }
  return false;
}

// One test's own TMP and TEMP and working directory, each with a sentinel
// where a stray removal or write would show, and a folder outside both for
// what lying marks point at.
struct Scratch {
  std::wstring path, temp, cwd, outside;
  explicit Scratch(const std::wstring &name) {
    path = marks_directory() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((marks_directory() + L"\\runs").c_str(), nullptr);
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    temp = path + L"\\temp";
    cwd = path + L"\\cwd";
    outside = path + L"\\outside";
    for (const std::wstring &folder : {temp, cwd, outside}) CreateDirectoryW(folder.c_str(), nullptr);
    write_file(temp + L"\\sentinel.txt", kSentinelText);
    write_file(cwd + L"\\sentinel.txt", kSentinelText);
  }
  // The links go first: one whose target went before it stays unlisted.
  ~Scratch() {
    for (const std::wstring &link : links) remove_linux_link(link);
    remove_tree(path);
  }
  void link(const std::wstring &target, const std::wstring &name) {
    REQUIRE(make_linux_link(target, name));
    links.push_back(name);
  }
  std::vector<std::wstring> links;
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
};

// A launcher started in the scratch folder, its streams in files there and
// its application's marker too; suspended until resume() when asked.
struct Launch {
  PROCESS_INFORMATION process{};
  std::wstring marker, out, err;
  HANDLE application = nullptr;

  Launch(const Scratch &scratch, const wchar_t *launcher, const std::wstring &tag, std::vector<std::wstring> changes,
         bool suspended = false) {
    marker = scratch.path + L"\\" + tag + L".marker";
    out = scratch.path + L"\\" + tag + L".out";
    err = scratch.path + L"\\" + tag + L".err";
    changes.push_back(L"LIFE_MARKER=" + marker);
    changes.push_back(L"TMP=" + scratch.temp);
    changes.push_back(L"TEMP=" + scratch.temp);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out_file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE err_file = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out_file;
    startup.hStdError = err_file;
    std::wstring application_path = launcher_path(launcher);
    std::wstring line = L"\"" + application_path + L"\"";
    std::wstring environment = environment_block(changes);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0);
    // Wine, on a loaded machine, now and then fails a start with an internal
    // error that a second try does not meet.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (CreateProcessW(application_path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                         scratch.cwd.c_str(), &startup, &process)) {
        break;
      }
      process = PROCESS_INFORMATION{};
      if (GetLastError() != ERROR_INTERNAL_ERROR) break;
      Sleep(200);
    }
    CloseHandle(out_file);
    CloseHandle(err_file);
    CloseHandle(input);
    REQUIRE(process.hProcess != nullptr);
  }
  ~Launch() {
    if (application != nullptr) {
      TerminateProcess(application, 0);
      WaitForSingleObject(application, kHangLimitMs);
      CloseHandle(application);
    }
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, kHangLimitMs);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  void resume() { REQUIRE(ResumeThread(process.hThread) != DWORD(-1)); }
  std::map<std::string, std::string> marker_fields() const { return read_marker_fields(marker); }
  // Waits for the application's marker and opens the application.
  void wait_for_application() {
    REQUIRE(wait_for(marker));
    DWORD pid = strtoul(marker_fields()["pid"].c_str(), nullptr, 10);
    application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    REQUIRE(application != nullptr);
  }
  // The folder the application runs from.
  std::wstring folder() const {
    std::wstring dll = widen(marker_fields()["dll"]);
    return dll.substr(0, dll.rfind(L'\\'));
  }
  void kill_parent() {
    TerminateProcess(process.hProcess, 1);
    REQUIRE(WaitForSingleObject(process.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  }
  DWORD wait_for_end() {
    REQUIRE(WaitForSingleObject(process.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
};

// Runs whose parents are killed while their applications run: the folders
// and marks stay as a dead run leaves them. All start before any is killed,
// so that none collects another's folder.
std::vector<std::wstring> leave_dead_runs(const Scratch &scratch, int count) {
  std::vector<Launch *> runs;
  for (int i = 0; i < count; ++i) {
    runs.push_back(new Launch(scratch, L"default", L"dead" + std::to_wstring(i), {L"LIFE_WAIT_MS=60000"}));
  }
  std::vector<std::wstring> folders;
  for (Launch *run : runs) {
    run->wait_for_application();
    folders.push_back(run->folder());
  }
  for (Launch *run : runs) {
    run->kill_parent();
    CHECK(WaitForSingleObject(run->application, kHangLimitMs) == WAIT_OBJECT_0);
    delete run;
  }
  return folders;
}

std::string error_line(const std::wstring &before, const std::wstring &path, const std::string &after) {
  return narrow(before) + narrow(path) + after + "\r\n";
}

// The seam's file creation, refused for a run mark alone.
HANDLE WINAPI create_file_but_marks(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE model) {
  size_t units = wcslen(path), suffix_units = wcslen(kRunMarkSuffix);
  if (units > suffix_units && wcscmp(path + units - suffix_units, kRunMarkSuffix) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, security, disposition, flags, model);
}

}  // namespace

// A fresh run's start up to its mark, as the parent makes it; with
// TRAVEK_TEST_MARK_REFUSED=1 the mark cannot be created.
SELF_CASE("create_run_directory") {
  target_directory_kept = false;
  wcscpy(target_directory, environment_value(L"TRAVEK_TEST_TARGET").c_str());
  if (environment_value(L"TRAVEK_TEST_MARK_REFUSED") == L"1") system_calls.create_file = create_file_but_marks;
  create_run_directory(target_directory);
  puts("made");
}

SELF_CASE("hold_run_mark") {
  printf("%d\n", static_cast<int>(hold_run_mark(environment_value(L"TRAVEK_TEST_TARGET").c_str())));
}

// Rule: a child holds a mark only when it is a plain file where its path says
// whose line names the folder under its name; else kNone (2), and kEnding (1)
// while the parent holds it alone.
TEST_CASE("a child holds only a mark bound to its folder") {
  enum Plant { kAsMade, kNoMark, kFolderReplaced, kOldLine, kHardLink, kLinkedMark, kFolderLink, kHeldAlone };
  struct Row {
    const char *rule;
    Plant plant;
    int hold;
  };
  const Row rows[] = {
      {"the mark as the parent made it is held", kAsMade, 0},
      {"no mark, nothing to hold", kNoMark, 2},
      {"another folder under the name is not the mark's", kFolderReplaced, 2},
      {"a mark of the old form names no folder", kOldLine, 2},
      {"a mark with a second name is no plain file", kHardLink, 2},
      {"a mark that is a link to a file holding the right line", kLinkedMark, 2},
      {"a folder that is a link to the mark's folder", kFolderLink, 2},
      {"the parent holding it alone is ending", kHeldAlone, 1},
  };
  for (const Row &row : rows) {
    std::string rule = row.rule;
    CAPTURE(rule);
    Scratch scratch(L"hold");
    std::wstring made = scratch.temp + L"\\onefile_1_000000_AAAAAAAAAAA";
    ProcessResult result = run_self_case("create_run_directory", {L"TRAVEK_TEST_TARGET=" + made});
    CAPTURE(result.standard_error);
    REQUIRE(result.exit_code == 0);
    REQUIRE(mark_names(made));
    std::wstring asked = made, mark = made + kRunMarkSuffix;
    HANDLE holder = INVALID_HANDLE_VALUE;
    switch (row.plant) {
      case kAsMade:
        break;
      case kNoMark:
        REQUIRE(DeleteFileW(mark.c_str()));
        break;
      case kFolderReplaced:
        REQUIRE(MoveFileW(made.c_str(), (scratch.outside + L"\\moved").c_str()));
        make_folder(made, "mine");
        break;
      case kOldLine:
        write_file(mark, kOldMarkLine);
        break;
      case kHardLink:
        REQUIRE(CreateHardLinkW((scratch.outside + L"\\second_name").c_str(), mark.c_str(), nullptr));
        break;
      case kLinkedMark:
        write_file(scratch.outside + L"\\line.txt", read_file(mark));
        REQUIRE(DeleteFileW(mark.c_str()));
        scratch.link(scratch.outside + L"\\line.txt", mark);
        break;
      case kFolderLink:
        asked = scratch.temp + L"\\onefile_2_000000_BBBBBBBBBBB";
        scratch.link(made, asked);
        write_file(asked + kRunMarkSuffix, read_file(mark));
        break;
      case kHeldAlone:
        holder = CreateFileW(mark.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        REQUIRE(holder != INVALID_HANDLE_VALUE);
        break;
    }
    result = run_self_case("hold_run_mark", {L"TRAVEK_TEST_TARGET=" + asked});
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == std::to_string(row.hold) + "\r\n");
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    CHECK(scratch.sentinels_intact());
  }
}

// Rule: a run that cannot make its mark ends with the mark's line and exit
// code 2, and leaves nothing: not its folder, nor the levels made above it.
TEST_CASE("a run that cannot make its mark fails with its line and leaves nothing") {
  Scratch scratch(L"no_mark");
  std::wstring target = scratch.temp + L"\\p\\q\\onefile_1_000000_AAAAAAAAAAA";
  ProcessResult result =
      run_self_case("create_run_directory", {L"TRAVEK_TEST_TARGET=" + target, L"TRAVEK_TEST_MARK_REFUSED=1"});
  CHECK(result.exit_code == 2);
  CHECK(result.standard_output == "");
  CHECK(result.standard_error == error_line(L"Error, couldn't create run mark '", target + kRunMarkSuffix, "'."));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// Rule: a later run collects a dead run's folder by its mark alone, and a
// mark that lies (copied, a link, of the old form, of two names, beside a
// link) removes nothing: every file outside the launcher's own folders stays.
TEST_CASE("marks that lie remove nothing outside the launcher's own folders") {
  Scratch scratch(L"lying");
  std::vector<std::wstring> dead = leave_dead_runs(scratch, 4);
  const std::wstring collected = dead[0];
  const std::string real_line = read_file(collected + kRunMarkSuffix);
  REQUIRE(real_line.size() == kRunMarkBytes);
  REQUIRE(mark_names(collected));

  struct Row {
    const char *rule;
    std::wstring folder;             // what the mark stands beside
    std::vector<std::wstring> kept;  // what must still be there after the later run
  };
  std::vector<Row> rows;

  // A user's folder with a run's name, and a real mark copied beside it.
  std::wstring users = scratch.temp + L"\\onefile_11_000000_AAAAAAAAAAA";
  make_folder(users, "mine");
  write_file(users + kRunMarkSuffix, real_line);
  rows.push_back({"a copied mark beside a user's folder with a matching name",
                  users,
                  {users + L"\\user.txt", users + kRunMarkSuffix}});

  // A dead run's mark turned into a link to an outside file holding its line.
  write_file(scratch.outside + L"\\line.txt", read_file(dead[1] + kRunMarkSuffix));
  REQUIRE(DeleteFileW((dead[1] + kRunMarkSuffix).c_str()));
  scratch.link(scratch.outside + L"\\line.txt", dead[1] + kRunMarkSuffix);
  rows.push_back({"a mark that is a link to a file holding the mark's line",
                  dead[1],
                  {scratch.outside + L"\\line.txt", dead[1] + L"\\main.dll"}});

  // A link to a file holding the old line, beside a user's folder.
  std::wstring users_old = scratch.temp + L"\\onefile_12_000000_AAAAAAAAAAA";
  make_folder(users_old, "mine");
  write_file(scratch.outside + L"\\old_line.txt", kOldMarkLine);
  scratch.link(scratch.outside + L"\\old_line.txt", users_old + kRunMarkSuffix);
  rows.push_back({"a mark that is a link to a file holding the old line",
                  users_old,
                  {users_old + L"\\user.txt", scratch.outside + L"\\old_line.txt"}});

  // A link under a run's name to an outside folder, and beside it a mark that
  // names that very folder, as a forger who read its identity writes it.
  std::wstring linked = scratch.outside + L"\\linked";
  make_folder(linked, "mine");
  std::wstring link = scratch.temp + L"\\onefile_13_000000_AAAAAAAAAAA";
  scratch.link(linked, link);
  write_file(link + kRunMarkSuffix, mark_line_of(linked));
  rows.push_back({"a mark beside a folder that is a link, naming what it links to", link, {linked + L"\\user.txt"}});

  // A link under a run's name to a dead run's folder, with its real mark copied.
  std::wstring link_to_dead = scratch.temp + L"\\onefile_14_000000_AAAAAAAAAAA";
  scratch.link(dead[2], link_to_dead);
  write_file(link_to_dead + kRunMarkSuffix, read_file(dead[2] + kRunMarkSuffix));
  // That dead run's own mark becomes a second name of an outside file.
  write_file(scratch.outside + L"\\hard.txt", read_file(dead[2] + kRunMarkSuffix));
  REQUIRE(DeleteFileW((dead[2] + kRunMarkSuffix).c_str()));
  REQUIRE(CreateHardLinkW((dead[2] + kRunMarkSuffix).c_str(), (scratch.outside + L"\\hard.txt").c_str(), nullptr));
  rows.push_back({"a mark of two names, and a link to its folder with a copy of it",
                  dead[2],
                  {dead[2] + L"\\main.dll", scratch.outside + L"\\hard.txt", link_to_dead + kRunMarkSuffix}});

  // A dead run's mark rewritten in the old form: left, as every old mark is.
  write_file(dead[3] + kRunMarkSuffix, kOldMarkLine);
  rows.push_back({"a dead run's folder with a mark of the old form is left",
                  dead[3],
                  {dead[3] + L"\\main.dll", dead[3] + kRunMarkSuffix}});

  std::map<std::wstring, std::string> outside_before;
  for (const std::wstring &name : folder_entries(scratch.outside)) {
    if (name != L"linked") outside_before[name] = read_file(scratch.outside + L"\\" + name);
  }

  {
    Launch later(scratch, L"default", L"later", {L"LIFE_WAIT_MS=2000"});
    CHECK(later.wait_for_end() == 0);
    CHECK(read_file(later.out) == "probe ran\r\n");
    CHECK(read_file(later.err).empty());
  }
  // The collection went through: the dead run with its true mark is gone.
  CHECK(!path_exists(collected));
  CHECK(!path_exists(collected + kRunMarkSuffix));
  for (const Row &row : rows) {
    std::string rule = row.rule;
    CAPTURE(rule);
    for (const std::wstring &path : row.kept) {
      CAPTURE(narrow(path));
      CHECK(path_exists(path));
    }
  }
  CHECK(read_file(linked + L"\\user.txt") == "mine");
  for (const auto &[name, text] : outside_before) {
    CAPTURE(narrow(name));
    CHECK(read_file(scratch.outside + L"\\" + name) == text);
  }
  CHECK(scratch.sentinels_intact());
}

// Rule: with a spec whose only identity token is {PID}, a run whose name is
// taken goes on where a dead run's folder (its mark unheld and bound to it)
// or a stale mark alone stood, in a folder of its own that it holds and
// leaves nothing of; anything else is refused with one line naming it, exit
// code 2, and nothing made or changed.
TEST_CASE("a reused name: a dead run's folder or a stale mark gives way, anything else is refused") {
  enum Plant { kDeadRun, kStaleMark, kForeignFolder, kCopiedMark, kLiveRun, kOldMarkAlone, kForeignMarkAlone };
  struct Row {
    const char *rule;
    Plant plant;
    const char *before;  // the refusal's line up to the path; null: the run works
    const char *after;
    bool names_mark;  // the line names the mark rather than the folder
  };
  const char *kForeign = "' exists and was not made by this launcher; remove it and start again.";
  const Row rows[] = {
      {"a dead run's folder and mark are collected first", kDeadRun, nullptr, nullptr, false},
      {"a stale mark alone is taken over", kStaleMark, nullptr, nullptr, false},
      {"a foreign folder is refused", kForeignFolder, "Error, target directory '", kForeign, false},
      {"a folder with a mark copied from another is refused", kCopiedMark, "Error, target directory '", kForeign,
       false},
      {"a folder whose mark a run still holds is refused", kLiveRun, "Error, target directory '",
       "' is in use by another run.", false},
      {"a mark of the old form alone is left and refused", kOldMarkAlone, "Error, run mark '",
       "' was not made by this launcher; remove it and start again.", true},
      {"another program's file under the mark's name is refused", kForeignMarkAlone, "Error, run mark '",
       "' was not made by this launcher; remove it and start again.", true},
  };
  for (const Row &row : rows) {
    std::string rule = row.rule;
    CAPTURE(rule);
    Scratch scratch(L"reused");
    // The application waits until the test has looked and ends it.
    Launch run(scratch, L"pid", L"run", {L"LIFE_WAIT_MS=60000"}, true);
    const std::wstring name = scratch.temp + L"\\app_" + std::to_wstring(run.process.dwProcessId);
    const std::wstring mark = name + kRunMarkSuffix;
    HANDLE holder = INVALID_HANDLE_VALUE;
    switch (row.plant) {
      case kDeadRun:
      case kLiveRun:
        make_folder(name, "a dead run's file");
        REQUIRE(CreateDirectoryW((name + L"\\data").c_str(), nullptr));
        write_file(name + L"\\data\\old.txt", "old");
        write_file(mark, mark_line_of(name));
        if (row.plant == kLiveRun) {
          holder = CreateFileW(mark.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
          REQUIRE(holder != INVALID_HANDLE_VALUE);
        }
        break;
      case kStaleMark:
        make_folder(scratch.outside + L"\\gone", "");
        write_file(mark, mark_line_of(scratch.outside + L"\\gone"));
        break;
      case kForeignFolder:
        make_folder(name, "mine");
        break;
      case kCopiedMark:
        make_folder(name, "mine");
        make_folder(scratch.outside + L"\\other", "");
        write_file(mark, mark_line_of(scratch.outside + L"\\other"));
        break;
      case kOldMarkAlone:
        write_file(mark, kOldMarkLine);
        break;
      case kForeignMarkAlone:
        write_file(mark, "another program's file");
        break;
    }
    std::vector<std::wstring> planted = scratch.left_in_temp();
    run.resume();
    if (row.before == nullptr) {
      run.wait_for_application();
      // Its own folder under the name, held, with the packed files alone.
      CHECK(run.folder() == name);
      CHECK(mark_held(name));
      CHECK(mark_names(name));
      CHECK(!path_exists(name + L"\\user.txt"));
      CHECK(!path_exists(name + L"\\data\\old.txt"));
      CHECK(path_exists(name + L"\\data\\notes.txt"));
      TerminateProcess(run.application, 0);
      CHECK(run.wait_for_end() == 0);
      CHECK(read_file(run.out) == "probe ran\r\n");
      CHECK(read_file(run.err).empty());
      CHECK(scratch.left_in_temp().empty());
    } else {
      CHECK(run.wait_for_end() == 2);
      CHECK(read_file(run.out).empty());
      CHECK(read_file(run.err) == error_line(widen(row.before), row.names_mark ? mark : name, row.after));
      CHECK(scratch.left_in_temp() == planted);
      if (row.plant != kOldMarkAlone && row.plant != kForeignMarkAlone) {
        CHECK(path_exists(name + L"\\user.txt"));
      }
      if (row.plant != kForeignFolder) CHECK(path_exists(mark));
    }
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
    CHECK(scratch.sentinels_intact());
  }
}
