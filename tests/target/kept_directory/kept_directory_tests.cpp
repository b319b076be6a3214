// Kept target directories: the rules that decide about one (a spec without
// run identity tokens, the siblings' names, the trust in an existing folder)
// and real launchers packed with "{TEMP}\travek_kept", run one after the
// other against one temporary folder.
#include <doctest/doctest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/run_state.h"
#include "base/system_calls.h"
#include "format/directory_spec_rules.h"
#include "payload/directory_trust.h"
#include "payload/kept_directory.h"
#include "tests/shared/format_rule_checks.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No run of these launchers takes this long; a run that does has hung.
constexpr DWORD kHangLimitMs = 60000;
const wchar_t *const kKeptName = L"travek_kept";

std::wstring kept_root() { return folder_from_unix_variable(L"TRAVEK_KEPT_DIR"); }

// A placed kept folder and its record beside it, and nothing else in temp.
bool kept_and_record_alone(const std::wstring &temp) {
  std::vector<std::wstring> entries = folder_entries(temp);
  std::sort(entries.begin(), entries.end());
  return entries == std::vector<std::wstring>{kKeptName, std::wstring(kKeptName) + L".travek-identity"};
}

std::wstring launcher_path(const wchar_t *name) { return kept_root() + L"\\launchers\\" + name + L".exe"; }

// One temporary folder for all runs of a case, and a scratch working
// directory for each launcher to start in.
struct KeptRuns {
  std::wstring path, temp, scratch, kept, marker;
  explicit KeptRuns(const std::wstring &name) {
    CreateDirectoryW((kept_root() + L"\\runs").c_str(), nullptr);
    path = kept_root() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    temp = path + L"\\temp";
    scratch = path + L"\\scratch";
    CreateDirectoryW(temp.c_str(), nullptr);
    CreateDirectoryW(scratch.c_str(), nullptr);
    kept = temp + L"\\" + kKeptName;
    marker = path + L"\\probe_marker.txt";
  }
  ~KeptRuns() { remove_tree(path); }
  std::vector<std::wstring> environment(std::vector<std::wstring> changes = {}) const {
    changes.push_back(L"TMP=" + temp);
    changes.push_back(L"TEMP=" + temp);
    changes.push_back(L"PROBE_MARKER=" + marker);
    return changes;
  }
  ProcessResult run(const wchar_t *name, std::vector<std::wstring> changes = {}) const {
    std::wstring application = launcher_path(name);
    return run_process(application, L"\"" + application + L"\"", environment(changes), scratch);
  }
  // The main DLL path the application reported last.
  std::wstring loaded_from() const {
    std::string text = read_file(marker);
    size_t at = text.find("dll=");
    if (at == std::string::npos) return L"";
    return widen(text.substr(at + 4, text.find("\r\n", at) - at - 4));
  }
};

// What makes a file this very file: its index and its times.
struct FileIdentity {
  DWORD volume = 0, index_high = 0, index_low = 0;
  FILETIME created{}, written{};
  bool operator==(const FileIdentity &other) const {
    return volume == other.volume && index_high == other.index_high && index_low == other.index_low &&
           CompareFileTime(&created, &other.created) == 0 && CompareFileTime(&written, &other.written) == 0;
  }
};

FileIdentity identity_of(const std::wstring &path) {
  FileIdentity identity;
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &information)) {
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow,
                information.ftCreationTime, information.ftLastWriteTime};
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return identity;
}

bool wait_for_sibling_file(const KeptRuns &runs, const wchar_t *file, std::wstring *sibling) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 1) {
    for (const std::wstring &entry : folder_entries(runs.temp)) {
      if (entry.rfind(std::wstring(kKeptName) + L".travek-", 0) == 0 && path_exists(runs.temp + L"\\" + entry + file)) {
        *sibling = runs.temp + L"\\" + entry;
        return true;
      }
    }
    Sleep(1);
  }
  return false;
}

PROCESS_INFORMATION start_kept(const wchar_t *name, const KeptRuns &runs, std::vector<std::wstring> changes,
                               HANDLE output) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE input =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  std::wstring application = launcher_path(name);
  PROCESS_INFORMATION process{};
  DWORD start_error = 0;
  start_process(application, L"\"" + application + L"\"", runs.environment(changes), runs.scratch, input, output,
                output, &process, &start_error);
  CloseHandle(input);
  return process;
}

BOOL WINAPI keep_driver_running(DWORD) { return TRUE; }

// The console driver: a console of its own (Wine's first one cannot deliver
// events), the launcher started in it, Ctrl+C once the moment has come:
// KEPT_MOMENT "unpacking" (a sibling holds the main DLL) or "running" (the
// application wrote its marker). KEPT_RUNS names the runs' folder. With heal,
// the kept directory is the launcher's own with its main DLL cut short, so
// that the event comes while it heals and its child waits.
void drive_ctrl_c(const wchar_t *launcher, std::vector<std::wstring> changes, bool heal = false) {
  HANDLE results = GetStdHandle(STD_OUTPUT_HANDLE);
  wchar_t moment[32] = L"", name[64] = L"";
  GetEnvironmentVariableW(L"KEPT_MOMENT", moment, 32);  // without the NUL
  GetEnvironmentVariableW(L"KEPT_RUNS", name, 64);
  KeptRuns runs(name);
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, results);
  SetConsoleCtrlHandler(keep_driver_running, TRUE);
  // A kept directory of the first build is there before the event.
  report("first_code", runs.run(heal ? launcher : L"first").exit_code);
  if (heal) {
    HANDLE cut = CreateFileW((runs.kept + L"\\main.dll").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFilePointer(cut, 1000, nullptr, FILE_BEGIN);
    SetEndOfFile(cut);
    CloseHandle(cut);
  }
  FileIdentity before = identity_of(runs.kept + L"\\main.dll");
  DeleteFileW(runs.marker.c_str());
  HANDLE output =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION parent = start_kept(launcher, runs, changes, output);
  CloseHandle(output);
  report("parent_started", parent.hProcess != nullptr);
  if (!parent.hProcess) return;
  if (wcscmp(moment, L"unpacking") == 0) {
    std::wstring sibling;
    report("sibling_seen", wait_for_sibling_file(runs, L"\\main.dll", &sibling));
  } else {
    bool seen = false;
    for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 2, Sleep(2)) seen = path_exists(runs.marker);
    report("application_seen", seen);
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  report("parent_ended", WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  CloseHandle(parent.hProcess);
  report("application_started", path_exists(runs.marker));
  report("kept_unchanged", identity_of(runs.kept + L"\\main.dll") == before && before.index_low != 0);
  report("kept_marker", path_exists(runs.kept + L"\\.travek-identity"));
  report("left_in_temp", folder_entries(runs.temp).size());
}

SELF_CASE("ctrl_c_kept_large") { drive_ctrl_c(L"large", {}); }
SELF_CASE("ctrl_c_kept_first") { drive_ctrl_c(L"first", {L"PROBE_WAIT_MS=30000"}); }
SELF_CASE("ctrl_c_kept_heal") { drive_ctrl_c(L"large", {}, true); }

std::map<std::string, unsigned long> run_console_case(const char *name, const wchar_t *runs, const wchar_t *moment) {
  ProcessResult result =
      run_self_case(name, {std::wstring(L"KEPT_MOMENT=") + moment, std::wstring(L"KEPT_RUNS=") + runs});
  CAPTURE(result.standard_output);
  CAPTURE(result.standard_error);
  REQUIRE(result.exit_code == 0);
  return parse_report(result.standard_output);
}

std::vector<uint8_t> sid_bytes(WELL_KNOWN_SID_TYPE type) {
  std::vector<uint8_t> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  REQUIRE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  return sid;
}

std::vector<uint8_t> current_user_sid() {
  HANDLE token = nullptr;
  REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(8) uint8_t user[256];
  DWORD needed = 0;
  REQUIRE(GetTokenInformation(token, TokenUser, user, sizeof user, &needed));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
  const uint8_t *bytes = static_cast<const uint8_t *>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

struct Ace {
  bool allow;
  BYTE flags;
  ACCESS_MASK mask;
  const std::vector<uint8_t> *sid;
};

}  // namespace

// The rows (shared with the packer's side) hold the rule: a spec names a kept
// directory exactly when the expansion meets no run identity token.
TEST_CASE("a spec without {PID}, {TIME}, {TIME_US} and {RANDOM} names a kept directory") {
  check_kept_directory_rows<wchar_t>();
}

// Siblings carry the process id and start time of the run that made them;
// only that exact form is ever taken for one.
TEST_CASE("a sibling's name gives its run, and nothing else passes for one") {
  struct Row {
    const wchar_t *name;
    bool sibling;
    DWORD process_id;
    uint64_t start_time;
  };
  const Row rows[] = {
      {L"kept.travek-1a2b-01dc9061b325dc92.new", true, 0x1a2b, 0x01dc9061b325dc92ull},
      {L"kept.travek-ffffffff-0000000000000001.old", true, 0xffffffff, 1},
      {L"kept", false, 0, 0},
      {L"other.travek-1a2b-01dc9061b325dc92.new", false, 0, 0},
      {L"kept.travek-1A2B-01dc9061b325dc92.new", false, 0, 0},
      {L"kept.travek-1a2b-01dc9061b325dc9.new", false, 0, 0},
      {L"kept.travek-1a2b-01dc9061b325dc921.new", false, 0, 0},
      {L"kept.travek-100000000-01dc9061b325dc92.new", false, 0, 0},
      {L"kept.travek--01dc9061b325dc92.new", false, 0, 0},
      {L"kept.travek-1a2b-01dc9061b325dc92.new2", false, 0, 0},
      {L"kept.travek-1a2b-01dc9061b325dc92.tmp", false, 0, 0},
      {L"kept.travek-1a2b-01dc9061b325dc92", false, 0, 0},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.name));
    DWORD process_id = 0;
    uint64_t start_time = 0;
    REQUIRE(parse_sibling_name(row.name, L"kept", &process_id, &start_time) == row.sibling);
    if (!row.sibling) continue;
    CHECK(process_id == row.process_id);
    CHECK(start_time == row.start_time);
  }

  // A run is over once no process has its id, or another process has it.
  uint64_t own_start = process_start_time(GetCurrentProcess());
  CHECK(own_start != 0);
  CHECK(sibling_run_alive(GetCurrentProcessId(), own_start));
  CHECK_FALSE(sibling_run_alive(GetCurrentProcessId(), own_start + 1));
  STARTUPINFOW startup{sizeof startup};
  PROCESS_INFORMATION ended{};
  std::wstring self = own_executable_path();
  std::wstring line = L"\"" + self + L"\" --case no_such_case";
  REQUIRE(CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &ended));
  uint64_t ended_start = process_start_time(ended.hProcess);
  CHECK(sibling_run_alive(ended.dwProcessId, ended_start));
  WaitForSingleObject(ended.hProcess, kHangLimitMs);
  CloseHandle(ended.hThread);
  CloseHandle(ended.hProcess);
  CHECK_FALSE(sibling_run_alive(ended.dwProcessId, ended_start));
}

// The trust check's inputs, as the system reports them where it keeps access
// lists (Wine keeps none, so the descriptors are built here).
TEST_CASE("a kept directory is trusted only when nobody but the user and the system may own or change it") {
  const std::vector<uint8_t> user = current_user_sid();
  const std::vector<uint8_t> system = sid_bytes(WinLocalSystemSid);
  const std::vector<uint8_t> administrators = sid_bytes(WinBuiltinAdministratorsSid);
  const std::vector<uint8_t> everyone = sid_bytes(WinWorldSid);
  const std::vector<uint8_t> users = sid_bytes(WinBuiltinUsersSid);
  const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  struct Row {
    const char *what;
    const std::vector<uint8_t> *owner;
    bool null_dacl;
    std::vector<Ace> aces;
    DirectoryTrust trust;
  };
  const Row rows[] = {
      // Rule: the descriptor the launcher makes, and the owners an elevated run or the system give.
      {"made by the launcher", &user, false, {{true, inherit, FILE_ALL_ACCESS, &user}}, DirectoryTrust::kTrusted},
      {"owned by the administrators",
       &administrators,
       false,
       {{true, 0, FILE_ALL_ACCESS, &administrators}},
       DirectoryTrust::kTrusted},
      {"owned by the system",
       &system,
       false,
       {{true, 0, FILE_ALL_ACCESS, &system}, {true, 0, FILE_ALL_ACCESS, &user}},
       DirectoryTrust::kTrusted},
      // Rule: reading, entries for the folders below only, and denials take nothing away.
      {"everyone may read",
       &user,
       false,
       {{true, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, &everyone}},
       DirectoryTrust::kTrusted},
      {"everyone may write below only",
       &user,
       false,
       {{true, inherit | INHERIT_ONLY_ACE, GENERIC_ALL, &everyone}},
       DirectoryTrust::kTrusted},
      {"everyone is denied", &user, false, {{false, 0, FILE_ALL_ACCESS, &everyone}}, DirectoryTrust::kTrusted},
      {"an empty list", &user, false, {}, DirectoryTrust::kTrusted},
      // Rule: another owner is refused.
      {"owned by everyone", &everyone, false, {{true, 0, FILE_ALL_ACCESS, &user}}, DirectoryTrust::kOtherOwner},
      {"owned by the users", &users, false, {}, DirectoryTrust::kOtherOwner},
      // Rule: any right to add, remove or re-permit for another account is refused.
      {"no list at all", &user, true, {}, DirectoryTrust::kOthersMayWrite},
      {"everyone may add files", &user, false, {{true, 0, FILE_ADD_FILE, &everyone}}, DirectoryTrust::kOthersMayWrite},
      {"users may add folders",
       &user,
       false,
       {{true, 0, FILE_ADD_SUBDIRECTORY, &users}},
       DirectoryTrust::kOthersMayWrite},
      {"users may delete children",
       &user,
       false,
       {{true, 0, FILE_DELETE_CHILD, &users}},
       DirectoryTrust::kOthersMayWrite},
      {"users have generic write", &user, false, {{true, 0, GENERIC_WRITE, &users}}, DirectoryTrust::kOthersMayWrite},
      {"users may change the list", &user, false, {{true, 0, WRITE_DAC, &users}}, DirectoryTrust::kOthersMayWrite},
      {"a denial does not cover a later grant",
       &user,
       false,
       {{false, 0, FILE_ADD_FILE, &users}, {true, 0, FILE_ALL_ACCESS, &users}},
       DirectoryTrust::kOthersMayWrite},
  };
  for (const Row &row : rows) {
    CAPTURE(row.what);
    alignas(8) uint8_t acl_bytes[1024];
    ACL *acl = reinterpret_cast<ACL *>(acl_bytes);
    REQUIRE(InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
    for (const Ace &ace : row.aces) {
      PSID sid = const_cast<uint8_t *>(ace.sid->data());
      REQUIRE((ace.allow ? AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sid)
                         : AddAccessDeniedAceEx(acl, ACL_REVISION, ace.flags, ace.mask, sid)));
    }
    const SID *owner = reinterpret_cast<const SID *>(row.owner->data());
    CHECK(judge_directory_security(owner, row.null_dacl ? nullptr : acl, reinterpret_cast<const SID *>(user.data())) ==
          row.trust);
  }
}

// One kept spec, runs one after the other: the first unpacks, the next reuse
// the folder untouched, another build replaces it.
TEST_CASE("a kept directory is unpacked once, reused as it is, and replaced by another build") {
  KeptRuns runs(L"sequence");
  ProcessResult first = runs.run(L"first");
  CHECK(first.exit_code == 0);
  CHECK(first.standard_output == "probe ran\r\n");
  CHECK(first.standard_error.empty());
  CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
  CHECK(kept_and_record_alone(runs.temp));
  CHECK(read_file(runs.kept + L"\\data\\notes.txt") == "notes beside the main DLL\n");
  // The digest, then the file list.
  CHECK(read_file(runs.kept + L"\\.travek-identity").size() > 64);
  CHECK(folder_entries(runs.scratch).empty());
  const std::wstring watched[] = {runs.kept, runs.kept + L"\\main.dll", runs.kept + L"\\data\\notes.txt",
                                  runs.kept + L"\\data\\nested\\chunk_32768.bin", runs.kept + L"\\.travek-identity"};
  std::vector<FileIdentity> before;
  for (const std::wstring &path : watched) before.push_back(identity_of(path));

  for (int warm = 0; warm < 2; ++warm) {
    CAPTURE(warm);
    DeleteFileW(runs.marker.c_str());
    ProcessResult again = runs.run(L"first", {L"PROBE_EXIT_CODE=9"});
    CHECK(again.exit_code == 9);
    CHECK(again.standard_output == "probe ran\r\n");
    CHECK(again.standard_error.empty());
    CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
    for (size_t i = 0; i < before.size(); ++i) {
      CAPTURE(narrow(watched[i]));
      CHECK(identity_of(watched[i]) == before[i]);
    }
    CHECK(kept_and_record_alone(runs.temp));
  }

  // Another build under the same spec: the folder is replaced, and the
  // application sees the new files.
  std::string first_identity = read_file(runs.kept + L"\\.travek-identity");
  ProcessResult second = runs.run(L"second");
  CHECK(second.exit_code == 0);
  CHECK(second.standard_output == "probe ran\r\n");
  CHECK(second.standard_error.empty());
  CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
  CHECK(read_file(runs.kept + L"\\data\\notes.txt") == "notes of the second build\n");
  CHECK(read_file(runs.kept + L"\\data\\added.txt") == "only in the second build\n");
  std::string second_identity = read_file(runs.kept + L"\\.travek-identity");
  CHECK(second_identity.size() > 64);
  CHECK(second_identity != first_identity);
  CHECK(kept_and_record_alone(runs.temp));

  // And back: the first build no longer finds its own files there.
  CHECK(runs.run(L"first").exit_code == 0);
  CHECK(read_file(runs.kept + L"\\.travek-identity").substr(0, 64) == first_identity.substr(0, 64));
  CHECK_FALSE(path_exists(runs.kept + L"\\data\\added.txt"));
  CHECK(kept_and_record_alone(runs.temp));
}

// Whatever stands at the kept path without the launcher's marker is someone
// else's: it is never written into nor removed, and the run ends with a line.
TEST_CASE("a folder at the kept path that the launcher did not make is left as it is") {
  KeptRuns runs(L"foreign");
  struct Row {
    const char *what;
    bool folder;
  };
  const Row rows[] = {{"a folder without a marker", true}, {"a file", false}};
  for (const Row &row : rows) {
    CAPTURE(row.what);
    remove_tree(runs.kept);
    DeleteFileW(runs.kept.c_str());
    std::wstring inside = row.folder ? runs.kept + L"\\own.txt" : runs.kept;
    if (row.folder) CreateDirectoryW(runs.kept.c_str(), nullptr);
    HANDLE file = CreateFileW(inside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "mine", 4, &written, nullptr);
    CloseHandle(file);
    FileIdentity before = identity_of(inside);

    ProcessResult refused = runs.run(L"first");
    CHECK(refused.exit_code == 2);
    CHECK(refused.standard_output.empty());
    CHECK(refused.standard_error == "Error, target directory '" + narrow(runs.kept) +
                                        "' exists and was not made by this launcher; remove it and start again.\r\n");
    CHECK_FALSE(path_exists(runs.marker));
    CHECK(read_file(inside) == "mine");
    CHECK(identity_of(inside) == before);
    if (row.folder) CHECK(folder_entries(runs.kept) == std::vector<std::wstring>{L"own.txt"});
    CHECK(folder_entries(runs.temp) == std::vector<std::wstring>{kKeptName});
  }
}

// A run killed while it unpacks leaves its sibling; the next run that unpacks
// does not use it and removes it, but never one whose run still goes on.
TEST_CASE("a killed run's sibling is ignored, then removed; a running one's is left alone") {
  KeptRuns runs(L"killed");
  HANDLE output =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION parent = start_kept(L"large", runs, {}, output);
  CloseHandle(output);
  REQUIRE(parent.hProcess != nullptr);
  std::wstring killed_sibling;
  bool seen = wait_for_sibling_file(runs, L"\\main.dll", &killed_sibling);
  TerminateProcess(parent.hProcess, 1);
  WaitForSingleObject(parent.hProcess, kHangLimitMs);
  CloseHandle(parent.hProcess);
  REQUIRE(seen);
  REQUIRE(path_exists(killed_sibling + L"\\main.dll"));
  REQUIRE_FALSE(path_exists(runs.kept));

  // A sibling of a run that still goes on: this test's own process.
  wchar_t name[128];
  _snwprintf(name, 128, L"%ls.travek-%lx-%016llx.new", kKeptName, GetCurrentProcessId(),
             static_cast<unsigned long long>(process_start_time(GetCurrentProcess())));
  std::wstring running_sibling = runs.temp + L"\\" + name;
  CreateDirectoryW(running_sibling.c_str(), nullptr);
  HANDLE file =
      CreateFileW((running_sibling + L"\\half.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  CloseHandle(file);

  ProcessResult next = runs.run(L"first");
  CHECK(next.exit_code == 0);
  CHECK(next.standard_output == "probe ran\r\n");
  CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
  CHECK(read_file(runs.kept + L"\\data\\notes.txt") == "notes beside the main DLL\n");
  CHECK_FALSE(path_exists(runs.kept + L"\\data\\group00"));
  CHECK_FALSE(path_exists(killed_sibling));
  CHECK(folder_entries(running_sibling) == std::vector<std::wstring>{L"half.bin"});
  CHECK(folder_entries(runs.temp).size() == 3);
}

// A folder that a run uses is never taken from under it: another build
// started meanwhile ends with a line, and replaces the folder once it is free.
TEST_CASE("another build does not replace a kept directory while a run uses it") {
  KeptRuns runs(L"in_use");
  REQUIRE(runs.run(L"first").exit_code == 0);
  DeleteFileW(runs.marker.c_str());
  std::string first_identity = read_file(runs.kept + L"\\.travek-identity");
  HANDLE output =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION running = start_kept(L"first", runs, {L"PROBE_WAIT_MS=4000", L"PROBE_EXIT_CODE=4"}, output);
  CloseHandle(output);
  REQUIRE(running.hProcess != nullptr);
  bool seen = false;
  for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 2, Sleep(2)) seen = path_exists(runs.marker);
  REQUIRE(seen);

  ProcessResult refused = runs.run(L"second");
  CHECK(refused.exit_code == 2);
  CHECK(refused.standard_output.empty());
  CHECK(refused.standard_error ==
        "Error, target directory '" + narrow(runs.kept) + "' is in use by a run of another build.\r\n");
  CHECK(read_file(runs.kept + L"\\.travek-identity") == first_identity);
  CHECK(kept_and_record_alone(runs.temp));

  REQUIRE(WaitForSingleObject(running.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(running.hProcess, &code);
  CloseHandle(running.hProcess);
  CHECK(code == 4);
  CHECK(runs.run(L"second").exit_code == 0);
  CHECK(read_file(runs.kept + L"\\data\\added.txt") == "only in the second build\n");
  CHECK(kept_and_record_alone(runs.temp));
}

// Two first starts at once: both run, from one folder, and no copy is left.
TEST_CASE("two launchers started together both run, and one folder results") {
  KeptRuns runs(L"together");
  for (int round = 0; round < 3; ++round) {
    CAPTURE(round);
    remove_tree(runs.kept);
    ProcessResult results[2];
    std::thread other([&] { results[1] = runs.run(L"first"); });
    results[0] = runs.run(L"first");
    other.join();
    for (const ProcessResult &result : results) {
      CHECK(result.exit_code == 0);
      CHECK(result.standard_output == "probe ran\r\n");
      CHECK(result.standard_error.empty());
    }
    CHECK(kept_and_record_alone(runs.temp));
    CHECK(read_file(runs.kept + L"\\.travek-identity").size() > 64);
  }
}

// Ctrl+C: a kept directory stays, in use or not; only an unfinished sibling
// goes. The exit code is the system's and is not looked at.
TEST_CASE("Ctrl+C during a warm run leaves the kept directory; during unpacking it removes only the sibling") {
  auto warm = run_console_case("ctrl_c_kept_first", L"ctrl_c_warm", L"running");
  CHECK(warm["first_code"] == 0);
  REQUIRE(warm["parent_started"] == 1);
  CHECK(warm["application_seen"] == 1);
  CHECK(warm["parent_ended"] == 1);
  CHECK(warm["kept_unchanged"] == 1);
  CHECK(warm["kept_marker"] == 1);
  CHECK(warm["left_in_temp"] == 2);

  // The large build replaces the first one's folder; stopped while it
  // unpacks, it leaves that folder as it was.
  auto cold = run_console_case("ctrl_c_kept_large", L"ctrl_c_unpacking", L"unpacking");
  CHECK(cold["first_code"] == 0);
  REQUIRE(cold["parent_started"] == 1);
  CHECK(cold["sibling_seen"] == 1);
  CHECK(cold["parent_ended"] == 1);
  CHECK(cold["application_started"] == 0);
  CHECK(cold["kept_unchanged"] == 1);
  CHECK(cold["kept_marker"] == 1);
  CHECK(cold["left_in_temp"] == 2);

  // The same build's folder with its main DLL cut short, stopped while it
  // heals and the child waits: the application never starts, and the folder
  // stays as it was for the next start to heal.
  auto heal = run_console_case("ctrl_c_kept_heal", L"ctrl_c_healing", L"unpacking");
  CHECK(heal["first_code"] == 0);
  REQUIRE(heal["parent_started"] == 1);
  CHECK(heal["sibling_seen"] == 1);
  CHECK(heal["parent_ended"] == 1);
  CHECK(heal["application_started"] == 0);
  CHECK(heal["kept_unchanged"] == 1);
  CHECK(heal["kept_marker"] == 1);
  CHECK(heal["left_in_temp"] == 2);
}

// Rule: a folder path in the marker's list that leaves no room for its
// listing's search is a damaged list, which heals, never the end of the run.
TEST_CASE("a marker's folder path that fills the listing's room reads as damaged") {
  wchar_t directory[MAX_PATH];
  REQUIRE(GetCurrentDirectoryW(MAX_PATH, directory) > 0);
  size_t directory_units = wcslen(directory);
  std::unique_ptr<FolderListing> listing(new FolderListing{});
  for (size_t path_units = kListingPathUnits - 4; path_units <= kListingPathUnits; ++path_units) {
    CAPTURE(path_units);
    // "<directory>\aaa...", path_units units in all, with an empty group and the end.
    size_t units = path_units - directory_units - 1;
    std::vector<uint8_t> list;
    auto put_u16 = [&](size_t value) {
      list.push_back(static_cast<uint8_t>(value & 0xFF));
      list.push_back(static_cast<uint8_t>(value >> 8));
    };
    put_u16(units);
    for (size_t i = 0; i < units; ++i) put_u16(L'a');
    put_u16(0);
    put_u16(kFileListEnd);
    CHECK_FALSE(packed_files_intact(*listing, directory, list.data(), list.size()));
  }
}

namespace {

const wchar_t *const kMarkerName = L".travek-identity";

// Every file below root by its path relative to root, with its bytes; the
// marker at the top is left out.
void collect_tree(const std::wstring &root, const std::wstring &relative, std::map<std::wstring, std::string> *files) {
  for (const std::wstring &name : folder_entries(root + relative)) {
    std::wstring below = relative + L"\\" + name;
    if (relative.empty() && name == kMarkerName) continue;
    DWORD attributes = GetFileAttributesW((root + below).c_str());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      collect_tree(root, below, files);
    } else {
      (*files)[below] = read_file(root + below);
    }
  }
}

std::map<std::wstring, std::string> tree_of(const std::wstring &root) {
  std::map<std::wstring, std::string> files;
  collect_tree(root, L"", &files);
  return files;
}

void write_bytes(const std::wstring &path, const std::string &bytes, DWORD disposition) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  if (disposition == OPEN_EXISTING) SetFilePointer(file, 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

void cut_file(const std::wstring &path, LONG keep) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  SetFilePointer(file, keep, nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  CloseHandle(file);
}

std::string refused_line(const KeptRuns &runs) {
  return "Error, target directory '" + narrow(runs.kept) +
         "' exists and was not made by this launcher; remove it and start again.\r\n";
}

}  // namespace

// Rule: in an elevated run, a kept folder that the elevated rules refuse is
// judged without touching the volume, and the refusal stands only once the
// volume is found to keep labels: under Wine it keeps none, and the question
// leaves nothing beside the folder. A run that is not elevated has no question.
TEST_CASE("an elevated run's refusal of a kept folder waits for the volume's answer") {
  const std::wstring scratch = kept_root() + L"\\elevated_" + std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = scratch + L"\\kept";
  remove_tree(scratch);
  REQUIRE(CreateDirectoryW(scratch.c_str(), nullptr));
  REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
  wcscpy(target_directory, folder.c_str());
  struct Row {
    bool elevated;
    bool refused_before_the_question;
  };
  for (const Row row : {Row{true, true}, Row{false, false}}) {
    CAPTURE(row.elevated);
    system_calls.process_runs_elevated = row.elevated ? [](HANDLE) { return true; } : [](HANDLE) { return false; };
    HANDLE opened =
        CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    REQUIRE(opened != INVALID_HANDLE_VALUE);
    DirectoryTrust refusal = DirectoryTrust::kTrusted;
    CHECK(judge_directory_trust(opened, &refusal) == DirectoryTrust::kTrusted);
    CHECK((refusal != DirectoryTrust::kTrusted) == row.refused_before_the_question);
    CHECK(confirm_elevated_refusal(opened, refusal) == DirectoryTrust::kTrusted);
    CHECK(check_directory_trust(opened) == DirectoryTrust::kTrusted);
    CloseHandle(opened);
    CHECK(folder_entries(scratch) == std::vector<std::wstring>{L"kept"});
  }
  system_calls = real_system_calls();
  target_directory[0] = L'\0';
  remove_tree(scratch);
}

// Rule: a folder that lists in another order than its record (the record
// in stream order, a listing in the folder's own) is checked in full, small
// and large alike: intact as recorded, with the application's files beside
// it, and damaged by any changed or missing file.
TEST_CASE("a folder listed out of its record's order is checked file by file") {
  const std::wstring folder = kept_root() + L"\\out_of_order_" + std::to_wstring(GetCurrentProcessId());
  struct Row {
    int files;
    const char *change;  // "" none, "added", "grown", "missing"
    bool intact;
  };
  const Row rows[] = {
      {40, "", true},   {40, "added", true},   {40, "grown", false},   {40, "missing", false},
      {1500, "", true}, {1500, "added", true}, {1500, "grown", false}, {1500, "missing", false},
  };
  std::unique_ptr<FolderListing> listing(new FolderListing{});
  for (const Row &row : rows) {
    CAPTURE(row.files);
    CAPTURE(row.change);
    remove_tree(folder);
    REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
    for (int i = 0; i < row.files; ++i) {
      write_bytes(folder + L"\\file" + std::to_wstring(i) + L".dat", std::string(1 + i % 7, 'x'), CREATE_NEW);
    }
    // The record names the files as the folder lists them, last first.
    std::vector<WIN32_FIND_DATAW> found;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    REQUIRE(search != INVALID_HANDLE_VALUE);
    do {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) found.push_back(entry);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    REQUIRE(found.size() == static_cast<size_t>(row.files));
    std::vector<uint8_t> list;
    auto put = [&](uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) list.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(0, 2);  // the directory itself
    for (auto file = found.rbegin(); file != found.rend(); ++file) {
      size_t units = wcslen(file->cFileName);
      put(units, 2);
      for (size_t i = 0; i < units; ++i) put(file->cFileName[i], 2);
      put((static_cast<uint64_t>(file->nFileSizeHigh) << 32) | file->nFileSizeLow, 8);
      put((static_cast<uint64_t>(file->ftLastWriteTime.dwHighDateTime) << 32) | file->ftLastWriteTime.dwLowDateTime, 8);
    }
    put(0, 2);
    put(kFileListEnd, 2);
    const std::wstring changed = folder + L"\\file" + std::to_wstring(row.files / 2) + L".dat";
    if (std::string(row.change) == "added")
      write_bytes(folder + L"\\written_by_the_application.txt", "notes", CREATE_NEW);
    if (std::string(row.change) == "grown") write_bytes(changed, "more", OPEN_EXISTING);
    if (std::string(row.change) == "missing") REQUIRE(DeleteFileW(changed.c_str()));
    CHECK(packed_files_intact(*listing, folder.c_str(), list.data(), list.size()) == row.intact);
  }
  remove_tree(folder);
}

// Rule: a kept folder whose packed files are not all there as they were
// unpacked (or whose marker cannot be read) is unpacked afresh and put in its
// place; the run then sees exactly the packed files. Files the application
// added do not count, and an intact folder is reused as it is.
TEST_CASE("a damaged kept directory heals; an intact one is reused") {
  KeptRuns runs(L"heal");
  const std::wstring payload = kept_root() + L"\\payloads\\first";
  const std::map<std::wstring, std::string> packed = tree_of(payload);
  REQUIRE(packed.size() >= 5);
  struct Row {
    const char *what;
    std::function<void(const std::wstring &)> damage;
    bool heals;
  };
  const Row rows[] = {
      {"a file deleted", [](const std::wstring &kept) { DeleteFileW((kept + L"\\data\\notes.txt").c_str()); }, true},
      {"a file changed at the same size",
       [](const std::wstring &kept) {
         std::string notes = read_file(kept + L"\\data\\notes.txt");
         write_bytes(kept + L"\\data\\notes.txt", std::string(notes.size(), 'X'), CREATE_ALWAYS);
       },
       true},
      {"a file grown",
       [](const std::wstring &kept) { write_bytes(kept + L"\\data\\nested\\chunk_32768.bin", "+", OPEN_EXISTING); },
       true},
      {"the main DLL cut short", [](const std::wstring &kept) { cut_file(kept + L"\\main.dll", 1000); }, true},
      {"a folder deleted", [](const std::wstring &kept) { remove_tree(kept + L"\\data\\nested"); }, true},
      {"the marker's file list cut short",
       [](const std::wstring &kept) { cut_file(kept + L"\\.travek-identity", 64 + 9); }, true},
      {"the marker's digest only", [](const std::wstring &kept) { cut_file(kept + L"\\.travek-identity", 64); }, true},
      {"the marker replaced by a folder",
       [](const std::wstring &kept) {
         DeleteFileW((kept + L"\\.travek-identity").c_str());
         CreateDirectoryW((kept + L"\\.travek-identity").c_str(), nullptr);
       },
       true},
      {"files and a folder the application added",
       [](const std::wstring &kept) {
         write_bytes(kept + L"\\data\\settings.ini", "mine", CREATE_NEW);
         CreateDirectoryW((kept + L"\\cache").c_str(), nullptr);
         write_bytes(kept + L"\\cache\\a.bin", "abc", CREATE_NEW);
       },
       false},
  };
  for (const Row &row : rows) {
    std::string what = row.what;
    CAPTURE(what);
    remove_tree(runs.kept);
    REQUIRE(runs.run(L"first").exit_code == 0);
    REQUIRE(tree_of(runs.kept) == packed);
    row.damage(runs.kept);
    std::map<std::wstring, std::string> damaged = tree_of(runs.kept);
    FileIdentity before = identity_of(runs.kept + L"\\data\\empty.txt");
    DeleteFileW(runs.marker.c_str());

    ProcessResult next = runs.run(L"first");
    CHECK(next.exit_code == 0);
    CHECK(next.standard_output == "probe ran\r\n");
    CHECK(next.standard_error.empty());
    CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
    CHECK(tree_of(runs.kept) == (row.heals ? packed : damaged));
    CHECK((identity_of(runs.kept + L"\\data\\empty.txt") == before) == !row.heals);
    CHECK(read_file(runs.kept + L"\\.travek-identity").size() > 64);
    CHECK(kept_and_record_alone(runs.temp));
    CHECK(folder_entries(runs.scratch).empty());
  }
}

// Rule: every folder of a wide tree is recorded, however many wait for their
// listing at once: a file deleted in any of them heals.
TEST_CASE("a damaged file in any folder of a wide kept tree heals") {
  KeptRuns runs(L"wide");
  const std::wstring payload = kept_root() + L"\\payloads\\wide";
  const std::map<std::wstring, std::string> packed = tree_of(payload);
  REQUIRE(packed.size() == 101);
  std::vector<std::wstring> files;
  for (const auto &[name, bytes] : packed) {
    if (name != L"\\main.dll") files.push_back(name);
  }
  for (const std::wstring &damaged : {files.front(), files[files.size() / 2], files.back()}) {
    CAPTURE(narrow(damaged));
    REQUIRE(runs.run(L"wide").exit_code == 0);
    REQUIRE(tree_of(runs.kept) == packed);
    REQUIRE(DeleteFileW((runs.kept + damaged).c_str()));
    ProcessResult next = runs.run(L"wide");
    CHECK(next.exit_code == 0);
    CHECK(next.standard_error.empty());
    CHECK(tree_of(runs.kept) == packed);
    CHECK(kept_and_record_alone(runs.temp));
  }
}

// Rule: a link at the kept path, or at a sibling's name, is never followed:
// the run ends with the refusal line, and what the link names stays byte for
// byte as it was, over any number of runs.
TEST_CASE("a link at the kept path or a sibling's name is refused, and what it names is left alone") {
  KeptRuns runs(L"links");
  // A folder that looks kept: another build's real marker, and a file of the user's.
  {
    KeptRuns other(L"links_other");
    REQUIRE(other.run(L"second").exit_code == 0);
    std::wstring linked = runs.path + L"\\linked";
    CreateDirectoryW(linked.c_str(), nullptr);
    write_bytes(linked + L"\\.travek-identity", read_file(other.kept + L"\\.travek-identity"), CREATE_NEW);
    write_bytes(linked + L"\\precious.txt", "the user's own file", CREATE_NEW);
  }
  const std::wstring linked = runs.path + L"\\linked";
  const std::map<std::wstring, std::string> before = tree_of(linked);
  const std::string marker_before = read_file(linked + L"\\.travek-identity");
  REQUIRE(make_linux_link(linked, runs.kept));
  REQUIRE((GetFileAttributesW(runs.kept.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0);

  for (int round = 0; round < 2; ++round) {
    CAPTURE(round);
    ProcessResult refused = runs.run(L"first");
    CHECK(refused.exit_code == 2);
    CHECK(refused.standard_output.empty());
    CHECK(refused.standard_error == refused_line(runs));
    CHECK_FALSE(path_exists(runs.marker));
    CHECK(tree_of(linked) == before);
    CHECK(read_file(linked + L"\\.travek-identity") == marker_before);
    CHECK(folder_entries(runs.temp) == std::vector<std::wstring>{kKeptName});
  }
  remove_linux_link(runs.kept);

  // Links named like a dead run's siblings: the sweep of leftovers passes them by.
  const std::wstring dead_new = runs.kept + L".travek-1-0000000000000001.new";
  const std::wstring dead_old = runs.kept + L".travek-1-0000000000000001.old";
  REQUIRE(make_linux_link(linked, dead_new));
  REQUIRE(make_linux_link(linked, dead_old));
  ProcessResult fresh = runs.run(L"first");
  CHECK(fresh.exit_code == 0);
  CHECK(fresh.standard_output == "probe ran\r\n");
  CHECK(tree_of(linked) == before);
  CHECK(path_exists(dead_new));
  CHECK(path_exists(dead_old));
  remove_linux_link(dead_new);
  remove_linux_link(dead_old);
  CHECK(kept_and_record_alone(runs.temp));
}

// Rule: in a kept build an entry named like the marker, in any letter case,
// is no valid entry stream: the decode line, and nothing left behind.
TEST_CASE("an entry named like the marker is a decode error in a kept build") {
  KeptRuns runs(L"marker_entry");
  ProcessResult refused = runs.run(L"marker_entry");
  CHECK(refused.exit_code == 2);
  CHECK(refused.standard_output == "Error, couldn't decode attached data.\r\n");
  CHECK(refused.standard_error.empty());
  CHECK(folder_entries(runs.temp).empty());
  CHECK(folder_entries(runs.scratch).empty());
}

namespace {

// A launcher started with both streams in one file, which its child inherits
// as well: once nobody holds the file, both have ended.
PROCESS_INFORMATION start_captured(const wchar_t *name, const KeptRuns &runs, std::vector<std::wstring> changes,
                                   const std::wstring &output_path) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
  REQUIRE(output != INVALID_HANDLE_VALUE);
  PROCESS_INFORMATION process = start_kept(name, runs, std::move(changes), output);
  CloseHandle(output);
  return process;
}

unsigned long wait_for_exit_code(PROCESS_INFORMATION &process) {
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, kHangLimitMs) != WAIT_OBJECT_0) code = 0xDEAD;
  if (code == 0) GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return code;
}

}  // namespace

// Rule: the child does its start-up while the parent checks the kept
// directory, but touches nothing of it before the parent's word. A parent
// killed while it heals takes the waiting child along, and the application
// never runs; the next start heals, and its child loads a main DLL found
// cut short only once it is whole again.
TEST_CASE("a kept directory heals while the child waits; a parent killed meanwhile takes the child along") {
  KeptRuns runs(L"heal_waiting");
  const std::wstring output = runs.path + L"\\output.txt";
  const std::wstring payload = kept_root() + L"\\payloads\\large";
  REQUIRE(runs.run(L"large").exit_code == 0);
  REQUIRE(read_file(runs.kept + L"\\main.dll") == read_file(payload + L"\\main.dll"));
  cut_file(runs.kept + L"\\main.dll", 1000);
  DeleteFileW(runs.marker.c_str());

  PROCESS_INFORMATION killed = start_captured(L"large", runs, {}, output);
  REQUIRE(killed.hProcess != nullptr);
  std::wstring sibling;
  bool seen = wait_for_sibling_file(runs, L"\\main.dll", &sibling);
  TerminateProcess(killed.hProcess, 1);
  wait_for_exit_code(killed);
  REQUIRE(seen);
  CHECK(wait_until_unheld(output, kHangLimitMs));
  CHECK(read_file(output).empty());
  CHECK_FALSE(path_exists(runs.marker));
  CHECK(read_file(runs.kept + L"\\main.dll").size() == 1000);

  ProcessResult healed = runs.run(L"large");
  CHECK(healed.exit_code == 0);
  CHECK(healed.standard_output == "probe ran\r\n");
  CHECK(healed.standard_error.empty());
  CHECK(runs.loaded_from() == runs.kept + L"\\main.dll");
  CHECK(tree_of(runs.kept) == tree_of(payload));
  CHECK(kept_and_record_alone(runs.temp));
  CHECK(folder_entries(runs.scratch).empty());
}

// Rule: a heal that fails while the child waits ends the run with its line
// and nothing left; the child ends with the parent and never starts the
// application. Here the damaged folder is in use by another run.
TEST_CASE("a kept directory that cannot heal ends the run with its line, and the waiting child never runs") {
  KeptRuns runs(L"heal_refused");
  const std::wstring running_output = runs.path + L"\\running.txt";
  const std::wstring refused_output = runs.path + L"\\refused.txt";
  const std::map<std::wstring, std::string> packed = tree_of(kept_root() + L"\\payloads\\first");
  REQUIRE(runs.run(L"first").exit_code == 0);
  DeleteFileW(runs.marker.c_str());
  PROCESS_INFORMATION running = start_captured(L"first", runs, {L"PROBE_WAIT_MS=60000"}, running_output);
  REQUIRE(running.hProcess != nullptr);
  bool seen = false;
  for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 2, Sleep(2)) seen = path_exists(runs.marker);
  REQUIRE(seen);
  DeleteFileW(runs.marker.c_str());
  REQUIRE(DeleteFileW((runs.kept + L"\\data\\notes.txt").c_str()));

  PROCESS_INFORMATION refused = start_captured(L"first", runs, {}, refused_output);
  REQUIRE(refused.hProcess != nullptr);
  CHECK(wait_for_exit_code(refused) == 2);
  CHECK(wait_until_unheld(refused_output, kHangLimitMs));
  CHECK(read_file(refused_output) ==
        "Error, target directory '" + narrow(runs.kept) + "' is damaged and in use by another run.\r\n");
  CHECK_FALSE(path_exists(runs.marker));
  CHECK(kept_and_record_alone(runs.temp));
  CHECK(folder_entries(runs.scratch).empty());

  // Once the other run is gone, the next start heals.
  TerminateProcess(running.hProcess, 1);
  wait_for_exit_code(running);
  REQUIRE(wait_until_unheld(running_output, kHangLimitMs));
  ProcessResult healed = runs.run(L"first");
  CHECK(healed.exit_code == 0);
  CHECK(healed.standard_output == "probe ran\r\n");
  CHECK(tree_of(runs.kept) == packed);
  CHECK(kept_and_record_alone(runs.temp));
}

namespace {

// The parent folder of the versioned builds ("{TEMP}\travek_versions\{PRODUCT}-{VERSION}").
std::wstring versions_parent(const KeptRuns &runs) { return runs.temp + L"\\travek_versions"; }

std::vector<std::wstring> sorted_entries(const std::wstring &folder) {
  std::vector<std::wstring> entries = folder_entries(folder);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// A kept folder and its record, by the folder's name.
std::vector<std::wstring> with_records(std::vector<std::wstring> folders) {
  std::vector<std::wstring> entries;
  for (const std::wstring &folder : folders) {
    entries.push_back(folder);
    entries.push_back(folder + L".travek-identity");
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Version 3 started until path is gone, a few times at most: each start
// removes in the background while its application runs, and goes on where
// an earlier one stopped.
bool start_until_gone(const KeptRuns &runs, const wchar_t *launcher, const std::wstring &path) {
  for (int start = 0; start < 8 && path_exists(path); ++start) {
    ProcessResult result = runs.run(launcher, {L"PROBE_WAIT_MS=300"});
    CHECK(result.exit_code == 0);
    CHECK(result.standard_error.empty());
  }
  return !path_exists(path);
}

PROCESS_INFORMATION start_held(const wchar_t *name, const KeptRuns &runs, const std::wstring &output) {
  DeleteFileW(runs.marker.c_str());
  PROCESS_INFORMATION running = start_captured(name, runs, {L"PROBE_WAIT_MS=60000"}, output);
  REQUIRE(running.hProcess != nullptr);
  bool seen = false;
  for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 2, Sleep(2)) seen = path_exists(runs.marker);
  REQUIRE(seen);
  return running;
}

void end_held(PROCESS_INFORMATION &running, const std::wstring &output) {
  TerminateProcess(running.hProcess, 1);
  wait_for_exit_code(running);
  REQUIRE(wait_until_unheld(output, kHangLimitMs));
}

}  // namespace

// Rule: a kept start removes the kept folders beside its own that another
// build of its product made under its spec, once no run uses them; a
// version still running stays until a later start after its end, and
// another product's folder stays.
TEST_CASE("a kept start removes its product's earlier versions once no run uses them") {
  KeptRuns runs(L"versions");
  const std::wstring parent = versions_parent(runs);
  for (const wchar_t *launcher : {L"version1", L"version2", L"other"}) REQUIRE(runs.run(launcher).exit_code == 0);
  REQUIRE(sorted_entries(parent) == with_records({L"Other-1.0.0.0", L"Pruned-1.0.0.0", L"Pruned-2.0.0.0"}));

  const std::wstring output = runs.path + L"\\version2.txt";
  PROCESS_INFORMATION running = start_held(L"version2", runs, output);
  CHECK(start_until_gone(runs, L"version3", parent + L"\\Pruned-1.0.0.0"));
  CHECK(runs.loaded_from() == parent + L"\\Pruned-3.0.0.0\\main.dll");
  CHECK(sorted_entries(parent) == with_records({L"Other-1.0.0.0", L"Pruned-2.0.0.0", L"Pruned-3.0.0.0"}));
  CHECK(read_file(parent + L"\\Pruned-2.0.0.0\\data\\version.txt") == "version 2\n");

  end_held(running, output);
  CHECK(start_until_gone(runs, L"version3", parent + L"\\Pruned-2.0.0.0"));
  CHECK(sorted_entries(parent) == with_records({L"Other-1.0.0.0", L"Pruned-3.0.0.0"}));
  CHECK(read_file(parent + L"\\Other-1.0.0.0\\data\\notes.txt") == "notes beside the main DLL\n");
  CHECK(folder_entries(runs.scratch).empty());
}

// Rule: a build made with --keep-old-versions removes none of them.
TEST_CASE("a build with --keep-old-versions leaves its product's other versions") {
  KeptRuns runs(L"versions_kept");
  const std::wstring parent = versions_parent(runs);
  for (const wchar_t *launcher : {L"version1", L"version2"}) REQUIRE(runs.run(launcher).exit_code == 0);
  for (int start = 0; start < 2; ++start) {
    ProcessResult result = runs.run(L"version3_keep", {L"PROBE_WAIT_MS=300"});
    CHECK(result.exit_code == 0);
    CHECK(result.standard_error.empty());
  }
  CHECK(sorted_entries(parent) == with_records({L"Pruned-1.0.0.0", L"Pruned-2.0.0.0", L"Pruned-3.0.0.0"}));
}

// Rule: only a folder that its record proves to be an earlier version is
// removed: a folder without a record and a link under a version's name
// (with the moved folder's own record) stay, and so does what the link
// names; a folder with a file another program holds is left for a later
// start, which removes it once the file is free. Every start ends as usual.
TEST_CASE("what no record proves an earlier version, or what is held, stays") {
  KeptRuns runs(L"versions_left");
  const std::wstring parent = versions_parent(runs);
  for (const wchar_t *launcher : {L"version1", L"version2"}) REQUIRE(runs.run(launcher).exit_code == 0);
  // No record: a folder of the user's under a version's name.
  const std::wstring unrecorded = parent + L"\\Pruned-0.1.0.0";
  CreateDirectoryW(unrecorded.c_str(), nullptr);
  write_bytes(unrecorded + L"\\mine.txt", "mine", CREATE_NEW);
  // A link: version 1's folder moved out of the parent, a link in its place.
  const std::wstring moved = runs.path + L"\\moved";
  REQUIRE(MoveFileExW((parent + L"\\Pruned-1.0.0.0").c_str(), moved.c_str(), 0));
  const std::map<std::wstring, std::string> moved_tree = tree_of(moved);
  REQUIRE(make_linux_link(moved, parent + L"\\Pruned-1.0.0.0"));
  // A held file: version 2's notes, open without any sharing.
  HANDLE held = CreateFileW((parent + L"\\Pruned-2.0.0.0\\data\\notes.txt").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  REQUIRE(held != INVALID_HANDLE_VALUE);

  for (int start = 0; start < 2; ++start) {
    ProcessResult result = runs.run(L"version3", {L"PROBE_WAIT_MS=300"});
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == "probe ran\r\n");
    CHECK(result.standard_error.empty());
  }
  CHECK(folder_entries(unrecorded) == std::vector<std::wstring>{L"mine.txt"});
  CHECK(tree_of(moved) == moved_tree);
  CHECK(path_exists(parent + L"\\Pruned-1.0.0.0.travek-identity"));
  CHECK(path_exists(parent + L"\\Pruned-2.0.0.0\\data\\notes.txt"));
  CHECK(path_exists(parent + L"\\Pruned-2.0.0.0.travek-identity"));

  CloseHandle(held);
  CHECK(start_until_gone(runs, L"version3", parent + L"\\Pruned-2.0.0.0"));
  CHECK_FALSE(path_exists(parent + L"\\Pruned-2.0.0.0.travek-identity"));
  CHECK(tree_of(moved) == moved_tree);
  remove_linux_link(parent + L"\\Pruned-1.0.0.0");
}

// Rule: the record a kept first start takes while it unpacks is the one a
// warm start accepts: it runs from the folder without unpacking again.
TEST_CASE("a record taken while unpacking is accepted by the next start") {
  struct Row {
    const wchar_t *launcher;
    const wchar_t *sample;  // a packed file deep in the tree
  };
  const Row rows[] = {{L"spread", L"\\data\\folder018\\file00698.txt"},
                      {L"small", L"\\data\\folder069\\file06999.txt"}};
  for (const Row &row : rows) {
    CAPTURE(narrow(row.launcher));
    KeptRuns runs(row.launcher);
    REQUIRE(runs.run(row.launcher).exit_code == 0);
    const std::wstring watched[] = {runs.kept + L"\\main.dll", runs.kept + row.sample,
                                    runs.kept + L"\\.travek-identity"};
    std::vector<FileIdentity> before;
    for (const std::wstring &path : watched) before.push_back(identity_of(path));
    CHECK(before[1].index_low != 0);
    const std::string marker = read_file(runs.kept + L"\\.travek-identity");
    DeleteFileW(runs.marker.c_str());
    ProcessResult warm = runs.run(row.launcher);
    CHECK(warm.exit_code == 0);
    CHECK(warm.standard_output == "probe ran\r\n");
    for (size_t i = 0; i < before.size(); ++i) {
      CAPTURE(narrow(watched[i]));
      CHECK(identity_of(watched[i]) == before[i]);
    }
    CHECK(read_file(runs.kept + L"\\.travek-identity") == marker);
    CHECK(kept_and_record_alone(runs.temp));
  }
}

namespace {

// Every file below folder deleted, its folders kept.
void delete_files_below(const std::wstring &folder) {
  for (const std::wstring &name : folder_entries(folder)) {
    std::wstring path = folder + L"\\" + name;
    if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
      delete_files_below(path);
    } else {
      REQUIRE(DeleteFileW(path.c_str()));
    }
  }
}

}  // namespace

// Rule: a kept folder whose inside is gone, its marker included, is still
// the launcher's while the record beside it names that very folder: the
// next start heals it and runs. Without a record that names it, a folder at
// the kept path stays refused.
TEST_CASE("a kept folder emptied of its files heals by the record beside it") {
  KeptRuns runs(L"emptied");
  const std::map<std::wstring, std::string> packed = tree_of(kept_root() + L"\\payloads\\first");
  const std::wstring record = runs.kept + L".travek-identity";
  struct Row {
    const char *what;
    std::function<void(const KeptRuns &)> clean_up;
    bool heals;
  };
  const Row rows[] = {
      {"every file deleted, the folders kept", [](const KeptRuns &r) { delete_files_below(r.kept); }, true},
      {"everything inside removed, the folder kept",
       [](const KeptRuns &r) {
         for (const std::wstring &entry : folder_entries(r.kept)) remove_tree(r.kept + L"\\" + entry);
       },
       true},
      {"the folder removed, its record left", [](const KeptRuns &r) { remove_tree(r.kept); }, true},
      {"every file deleted and the record too",
       [&](const KeptRuns &r) {
         delete_files_below(r.kept);
         DeleteFileW(record.c_str());
       },
       false},
      {"another folder made in its place, beside its record",
       [](const KeptRuns &r) {
         remove_tree(r.path + L"\\aside");
         REQUIRE(MoveFileExW(r.kept.c_str(), (r.path + L"\\aside").c_str(), 0));
         CreateDirectoryW(r.kept.c_str(), nullptr);
         write_bytes(r.kept + L"\\own.txt", "mine", CREATE_NEW);
       },
       false},
  };
  for (const Row &row : rows) {
    std::string what = row.what;
    CAPTURE(what);
    remove_tree(runs.kept);
    DeleteFileW(record.c_str());
    REQUIRE(runs.run(L"first").exit_code == 0);
    REQUIRE(path_exists(record));
    row.clean_up(runs);
    std::map<std::wstring, std::string> cleaned = tree_of(runs.kept);
    DeleteFileW(runs.marker.c_str());
    ProcessResult next = runs.run(L"first");
    CAPTURE(next.standard_error);
    if (row.heals) {
      CHECK(next.exit_code == 0);
      CHECK(next.standard_output == "probe ran\r\n");
      CHECK(next.standard_error.empty());
      CHECK(tree_of(runs.kept) == packed);
      CHECK(kept_and_record_alone(runs.temp));
    } else {
      CHECK(next.exit_code == 2);
      CHECK(next.standard_error == refused_line(runs));
      CHECK_FALSE(path_exists(runs.marker));
      CHECK(tree_of(runs.kept) == cleaned);
    }
    CHECK(folder_entries(runs.scratch).empty());
  }
}
