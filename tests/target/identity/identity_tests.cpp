// A start's run identity, end to end: a stranger's identity and a planted
// folder are never used, hostile values end in a run of its own or one
// line, an application that restarts itself at once always restarts, and a
// parent killed at any moment of its start leaves no process behind.
#include <doctest/doctest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// Only a hang takes this long; no result is judged by its time.
constexpr DWORD kHangLimitMs = 10000;
constexpr const char *kSentinelText = "sentinel";

std::wstring identity_directory() { return folder_from_unix_variable(L"TRAVEK_IDENTITY_DIR"); }
std::wstring launcher_path(const std::wstring &name) {
  return identity_directory() + L"\\launchers\\" + name + L".exe";
}

void write_file(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  REQUIRE(file != INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

// One test's own TMP and TEMP, two levels down so that a climb out of it
// stays in view, and a working directory, each with a sentinel.
struct Scratch {
  std::wstring path, temp, cwd;
  explicit Scratch(const std::wstring &name) {
    path = identity_directory() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((identity_directory() + L"\\runs").c_str(), nullptr);
    remove_tree(path);
    CreateDirectoryW(path.c_str(), nullptr);
    CreateDirectoryW((path + L"\\up").c_str(), nullptr);
    CreateDirectoryW((path + L"\\up\\down").c_str(), nullptr);
    temp = path + L"\\up\\down\\temp";
    cwd = path + L"\\cwd";
    CreateDirectoryW(temp.c_str(), nullptr);
    CreateDirectoryW(cwd.c_str(), nullptr);
    write_file(temp + L"\\sentinel.txt", kSentinelText);
    write_file(cwd + L"\\sentinel.txt", kSentinelText);
  }
  ~Scratch() { remove_tree(path); }
  std::vector<std::wstring> left_in_temp() const {
    std::vector<std::wstring> left;
    for (const std::wstring &entry : folder_entries(temp)) {
      if (entry != L"sentinel.txt") left.push_back(entry);
    }
    return left;
  }
  // Waits until the runs' own clean-up is through (a restarted instance
  // may end just after the stream's last holder); empty when it is.
  std::vector<std::wstring> left_in_temp_at_last() const {
    for (DWORD waited = 0; waited < kHangLimitMs && !left_in_temp().empty(); waited += 20) Sleep(20);
    return left_in_temp();
  }
  // Nothing made outside the temporary folder, and the sentinels intact.
  bool nothing_outside_temp(const std::vector<std::wstring> &top) const {
    return folder_entries(path) == top && folder_entries(path + L"\\up") == std::vector<std::wstring>{L"down"} &&
           folder_entries(path + L"\\up\\down") == std::vector<std::wstring>{L"temp"} &&
           read_file(temp + L"\\sentinel.txt") == kSentinelText &&
           read_file(cwd + L"\\sentinel.txt") == kSentinelText &&
           folder_entries(cwd) == std::vector<std::wstring>{L"sentinel.txt"};
  }
  std::vector<std::wstring> environment(std::vector<std::wstring> changes) const {
    changes.push_back(L"TMP=" + temp);
    changes.push_back(L"TEMP=" + temp);
    return changes;
  }
};

DWORD WINAPI drain_stream(void *context) {
  auto *stream = static_cast<std::pair<HANDLE, std::string> *>(context);
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(stream->first, chunk, sizeof chunk, &got, nullptr) && got > 0) stream->second.append(chunk, got);
  return 0;
}

// What a run that hung left behind (the failure is already reported) is
// ended, so that it holds no stream of the suite's own caller.
void end_descendants(DWORD ancestor, int levels = 4) {
  if (levels == 0) return;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<DWORD> children;
  PROCESSENTRY32W entry{sizeof entry};
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ancestor && entry.th32ProcessID != ancestor)
      children.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  for (DWORD child : children) {
    end_descendants(child, levels - 1);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child);
    if (process == nullptr) continue;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, kHangLimitMs);
    CloseHandle(process);
  }
}

// A start whose streams are pipes read to their end, as a caller that waits
// for the program's output does. Every process that inherits them holds
// them: the end comes once the last of them has ended.
struct GuardedRun {
  PROCESS_INFORMATION process{};
  HANDLE out_read = nullptr, err_read = nullptr;
  std::pair<HANDLE, std::string> out, err;
  HANDLE readers[2] = {nullptr, nullptr};

  GuardedRun(const std::wstring &application, const std::wstring &command_line,
             const std::vector<std::wstring> &environment, const std::wstring &cwd) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out_write = nullptr, err_write = nullptr;
    CreatePipe(&out_read, &out_write, &inheritable, 0);
    CreatePipe(&err_read, &err_write, &inheritable, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    DWORD start_error = 0;
    bool started =
        start_process(application, command_line, environment, cwd, input, out_write, err_write, &process, &start_error);
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(input);
    out.first = out_read;
    err.first = err_read;
    readers[0] = CreateThread(nullptr, 0, drain_stream, &out, 0, nullptr);
    readers[1] = CreateThread(nullptr, 0, drain_stream, &err, 0, nullptr);
    REQUIRE(started);
  }
  // True when both streams reached their end within the hang limit.
  bool read_to_end() { return WaitForMultipleObjects(2, readers, TRUE, kHangLimitMs) == WAIT_OBJECT_0; }
  DWORD exit_code() {
    REQUIRE(WaitForSingleObject(process.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return code;
  }
  ~GuardedRun() {
    if (WaitForMultipleObjects(2, readers, TRUE, 0) != WAIT_OBJECT_0) end_descendants(process.dwProcessId);
    if (process.hProcess != nullptr) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, kHangLimitMs);
      CloseHandle(process.hProcess);
    }
    // A reader still waiting has met a hang, already reported; it is left
    // to the process's end rather than its stream closed under it.
    if (WaitForMultipleObjects(2, readers, TRUE, 0) == WAIT_OBJECT_0) {
      CloseHandle(out_read);
      CloseHandle(err_read);
    }
    CloseHandle(readers[0]);
    CloseHandle(readers[1]);
  }
};

std::wstring quoted(const std::wstring &path) { return L"\"" + path + L"\""; }

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The folder a "ROLE ran from FOLDER" line names; empty when there is none.
std::string folder_of_role(const std::string &output, const std::string &role) {
  std::string prefix = role + " ran from ";
  for (const std::string &line : lines_of(output)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

bool contains_line(const std::string &output, const std::string &wanted) {
  for (const std::string &line : lines_of(output)) {
    if (line == wanted) return true;
  }
  return false;
}

// A copy of the GUI launcher that runs, with its application, until it is
// ended: a stranger to every other start.
struct RunningCopy {
  PROCESS_INFORMATION process{};
  std::wstring out;
  RunningCopy(const Scratch &scratch, const std::wstring &application) {
    out = scratch.path + L"\\copy.out";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              CREATE_ALWAYS, 0, nullptr);
    HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
    DWORD start_error = 0;
    start_process(application, quoted(application), scratch.environment({L"IDENTITY_WAIT_MS=60000"}), scratch.cwd,
                  input, file, file, &process, &start_error);
    CloseHandle(file);
    CloseHandle(input);
    REQUIRE(process.hProcess != nullptr);
    for (DWORD waited = 0; waited < kHangLimitMs && read_file(out).find("probe ran") == std::string::npos; waited += 5)
      Sleep(5);
    REQUIRE(read_file(out).find("probe ran") != std::string::npos);
  }
  ~RunningCopy() {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, kHangLimitMs);
    CloseHandle(process.hProcess);
    wait_until_unheld(out, kHangLimitMs);
  }
};

}  // namespace

// A start given the identity of a running copy that is not its ancestor,
// with a folder planted under that identity, runs its own payload from its
// own folder; so does one whose launch path goes through a link.
TEST_CASE("a stranger's identity and a folder planted under it are never used") {
  struct Row {
    const char *what;
    bool copy_through_link;
    bool start_through_link;
  };
  const Row rows[] = {
      {"both by the real path", false, false},
      {"the start through a link", false, true},
      {"the copy through a link", true, false},
  };
  for (const Row &row : rows) {
    CAPTURE(row.what);
    Scratch scratch(L"stranger");
    std::wstring link = scratch.path + L"\\linked";
    REQUIRE(make_linux_link(identity_directory() + L"\\launchers", link));
    std::wstring real = launcher_path(L"gui");
    std::wstring through_link = link + L"\\gui.exe";
    {
      RunningCopy copy(scratch, row.copy_through_link ? through_link : real);
      std::wstring pid = std::to_wstring(copy.process.dwProcessId);
      std::wstring planted = scratch.temp + L"\\onefile_" + pid + L"_000001_PLANTEDAAAA";
      REQUIRE(CreateDirectoryW(planted.c_str(), nullptr));
      REQUIRE(
          CopyFileW((identity_directory() + L"\\planted\\main.dll").c_str(), (planted + L"\\main.dll").c_str(), FALSE));
      write_file(planted + L".travek-run", "travek run folder\r\n");
      std::wstring loaded = scratch.path + L"\\planted.loaded";

      std::wstring application = row.start_through_link ? through_link : real;
      GuardedRun start(application, quoted(application),
                       scratch.environment({L"TRAVEK_ONEFILE_PARENT=" + pid, L"TRAVEK_ONEFILE_TIME_US=000001",
                                            L"TRAVEK_ONEFILE_RANDOM=PLANTEDAAAA", L"PLANTED_LOADED=" + loaded}),
                       scratch.cwd);
      REQUIRE(start.read_to_end());
      CHECK(start.exit_code() == 0);
      std::string folder = folder_of_role(start.out.second, "probe");
      CHECK(start.out.second.find("planted ran") == std::string::npos);
      CHECK(!folder.empty());
      CHECK(folder.find("PLANTEDAAAA") == std::string::npos);
      CHECK(folder.rfind(narrow(scratch.temp) + "\\onefile_", 0) == 0);
      CHECK(start.err.second.empty());
      CHECK(!path_exists(loaded));
    }
    remove_linux_link(link);
  }
}

// The application starts cmd.exe, which starts the launcher again: the
// nested start, a grandchild of the application, joins the run and its
// folder, also when the launch path goes through a link.
TEST_CASE("a nested start through a grandchild is still one run") {
  for (bool through_link : {false, true}) {
    CAPTURE(through_link);
    Scratch scratch(L"chain");
    std::wstring link = scratch.path + L"\\linked";
    REQUIRE(make_linux_link(identity_directory() + L"\\launchers", link));
    std::wstring application = through_link ? link + L"\\console.exe" : launcher_path(L"console");
    {
      GuardedRun run(application, quoted(application) + L" chain", scratch.environment({}), scratch.cwd);
      REQUIRE(run.read_to_end());
      CHECK(run.exit_code() == 0);
      std::string folder = folder_of_role(run.out.second, "chain");
      CHECK(!folder.empty());
      CHECK(folder_of_role(run.out.second, "nested") == folder);
      CHECK(contains_line(run.out.second, "nested files=1 folders=1"));
      CHECK(run.err.second.empty());
    }
    CHECK(scratch.left_in_temp_at_last().empty());
    remove_linux_link(link);
  }
}

// Every variable of the identity, hostile: each start runs its own payload
// from a folder of its own, or ends with one line and exit code 2, never
// hangs, and makes nothing outside its temporary folder. The creator is
// named where the value would otherwise never be read. "Empty" is a blank:
// the test's environment block cannot carry an empty value.
TEST_CASE("a table of hostile identity values") {
  std::wstring self = std::to_wstring(GetCurrentProcessId());
  // Handles of this process, which mean nothing (or something else) in the start.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
  std::wstring foreign = std::to_wstring(HandleToLong(event)) + L":" + std::to_wstring(HandleToLong(process)) + L":0";
  std::wstring too_long(5000, L'7');
  struct Row {
    const wchar_t *variable;
    std::wstring value;
    bool name_creator;
  };
  const Row rows[] = {
      {L"TRAVEK_ONEFILE_PARENT", L"", false},         {L"TRAVEK_ONEFILE_PARENT", too_long, false},
      {L"TRAVEK_ONEFILE_PARENT", L"12ab", false},     {L"TRAVEK_ONEFILE_PARENT", L"..\\..\\x", false},
      {L"TRAVEK_ONEFILE_PARENT", L"-1", false},       {L"TRAVEK_ONEFILE_PARENT", L"4294967296", false},
      {L"TRAVEK_ONEFILE_TIME_US", L"", true},         {L"TRAVEK_ONEFILE_TIME_US", too_long, true},
      {L"TRAVEK_ONEFILE_TIME_US", L"12a", true},      {L"TRAVEK_ONEFILE_TIME_US", L"..\\..\\x", true},
      {L"TRAVEK_ONEFILE_RANDOM", L"", true},          {L"TRAVEK_ONEFILE_RANDOM", too_long, true},
      {L"TRAVEK_ONEFILE_RANDOM", L"..\\..\\x", true}, {L"TRAVEK_ONEFILE_RANDOM", L"AAAAAAAAAA!", true},
      {L"TRAVEK_ONEFILE_START", L"", true},           {L"TRAVEK_ONEFILE_START", too_long, true},
      {L"TRAVEK_ONEFILE_START", L"..\\..\\x", true},  {L"TRAVEK_ONEFILE_DEPTH", L"", true},
      {L"TRAVEK_ONEFILE_DEPTH", L"-1", true},         {L"TRAVEK_ONEFILE_DEPTH", too_long, true},
      {L"TRAVEK_ONEFILE_DEPTH", L"x", true},          {L"TRAVEK_ONEFILE_RELEASE", L"", true},
      {L"TRAVEK_ONEFILE_RELEASE", too_long, true},    {L"TRAVEK_ONEFILE_RELEASE", L"..\\..\\x", true},
      {L"TRAVEK_ONEFILE_RELEASE", L"-1:-2:0", true},  {L"TRAVEK_ONEFILE_RELEASE", L"12:16:0", true},
      {L"TRAVEK_ONEFILE_RELEASE", foreign, true},
  };
  Scratch scratch(L"hostile");
  for (const Row &row : rows) {
    CAPTURE(narrow(row.variable));
    CAPTURE(narrow(row.value.substr(0, 40)));
    CAPTURE(row.name_creator);
    std::vector<std::wstring> changes{std::wstring(row.variable) + L"=" + row.value};
    // The value stands set, empty included: an empty change would remove it.
    if (row.value.empty()) changes[0] = std::wstring(row.variable) + L"= ";
    if (row.name_creator) changes.push_back(L"TRAVEK_ONEFILE_PARENT=" + self);
    std::wstring application = launcher_path(L"console");
    {
      GuardedRun run(application, quoted(application), scratch.environment(changes), scratch.cwd);
      REQUIRE(run.read_to_end());
      DWORD code = run.exit_code();
      std::string folder = folder_of_role(run.out.second, "probe");
      bool ran_own = code == 0 && folder.rfind(narrow(scratch.temp) + "\\onefile_", 0) == 0 && run.err.second.empty() &&
                     lines_of(run.out.second).size() == 1;
      // The line goes to whichever stream its failure writes to.
      bool one_line = code == 2 && lines_of(run.out.second + run.err.second).size() == 1;
      CAPTURE(run.out.second);
      CAPTURE(run.err.second);
      CHECK((ran_own || one_line));
    }
    CHECK(scratch.left_in_temp_at_last().empty());
    CHECK(scratch.nothing_outside_temp({L"cwd", L"up"}));
  }
  CloseHandle(event);
  CloseHandle(process);
}

// An application that starts its own launcher again and returns at once,
// as an updater does: every new instance runs with its files, started from
// a program that waits for the launcher and from a shell, GUI and console
// builds; nothing is left afterwards. Four runs at a time.
TEST_CASE("a restart at once always restarts") {
  constexpr int kRestarts = 20;
  struct Row {
    const wchar_t *build;
    bool from_shell;
  };
  const Row rows[] = {{L"console", false}, {L"gui", false}, {L"console", true}, {L"gui", true}};
  wchar_t system[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);  // without the NUL; too long: the size
  REQUIRE((length > 0 && length < MAX_PATH - 8));
  std::wstring shell = std::wstring(system) + L"\\cmd.exe";
  for (const Row &row : rows) {
    CAPTURE(narrow(row.build));
    CAPTURE(row.from_shell);
    Scratch scratch(L"restart");
    std::wstring application = launcher_path(row.build);
    std::wstring line =
        row.from_shell ? L"cmd.exe /c \"" + quoted(application) + L" restart\"" : quoted(application) + L" restart";
    struct Seen {
      bool ended = false;
      DWORD code = 1;
      std::string out, err;
    };
    std::vector<Seen> seen(kRestarts);
    for (int first = 0; first < kRestarts; first += 4) {
      std::vector<std::thread> batch;
      for (int i = first; i < first + 4 && i < kRestarts; ++i) {
        batch.emplace_back([&, i] {
          GuardedRun run(row.from_shell ? shell : application, line, scratch.environment({}), scratch.cwd);
          seen[i].ended = run.read_to_end();
          DWORD code = 1;
          if (seen[i].ended && WaitForSingleObject(run.process.hProcess, kHangLimitMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(run.process.hProcess, &code);
          }
          seen[i].code = code;
          seen[i].out = run.out.second;
          seen[i].err = run.err.second;
        });
      }
      for (std::thread &thread : batch) thread.join();
    }
    for (int i = 0; i < kRestarts; ++i) {
      CAPTURE(i);
      CAPTURE(seen[i].out);
      CAPTURE(seen[i].err);
      CHECK(seen[i].ended);
      CHECK(seen[i].code == 0);
      CHECK(!folder_of_role(seen[i].out, "restart").empty());
      CHECK(!folder_of_role(seen[i].out, "restarted").empty());
      CHECK(seen[i].out.find("restarted files=1") != std::string::npos);
      CHECK(seen[i].err.empty());
    }
    CHECK(scratch.left_in_temp_at_last().empty());
    CHECK(scratch.nothing_outside_temp({L"cwd", L"up"}));
  }
}

// True once a run has made its folder in the temporary folder, and, with
// main_dll, once that folder holds the main DLL (unpacking has begun).
bool wait_for_run_folder(const Scratch &scratch, bool main_dll) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 1) {
    for (const std::wstring &entry : scratch.left_in_temp()) {
      if (!main_dll || path_exists(scratch.temp + L"\\" + entry + L"\\main.dll")) return true;
    }
    Sleep(1);
  }
  return false;
}

// A parent killed at any moment of its start, and while it unpacks: its
// streams reach their end (no process of the run holds them any more), so
// no child is left, suspended or running. The moments count from the
// parent's folder, made just before the child: under Wine a process's own
// start takes longer than the whole span.
TEST_CASE("a kill at any moment of the start leaves no process and no hung caller") {
  Scratch scratch(L"kills");
  struct Row {
    const wchar_t *build;
    bool main_dll;  // counted from the first unpacked file
    DWORD first_ms, last_ms, step_ms;
  };
  // Each millisecond over the child's creation and first steps, then coarser
  // on to the application's start.
  const Row rows[] = {{L"console", false, 0, 30, 1},
                      {L"gui", false, 0, 30, 1},
                      {L"console", false, 40, 400, 40},
                      {L"large", true, 0, 2, 1}};
  int applications_started = 0;
  for (const Row &row : rows) {
    std::wstring application = launcher_path(row.build);
    for (DWORD delay = row.first_ms; delay <= row.last_ms; delay += row.step_ms) {
      CAPTURE(narrow(row.build));
      CAPTURE(delay);
      for (const std::wstring &entry : scratch.left_in_temp()) remove_tree(scratch.temp + L"\\" + entry);
      GuardedRun run(application, quoted(application), scratch.environment({L"IDENTITY_WAIT_MS=5000"}), scratch.cwd);
      CHECK(wait_for_run_folder(scratch, row.main_dll));
      Sleep(delay);
      TerminateProcess(run.process.hProcess, 1);
      CHECK(run.read_to_end());
      if (run.out.second.find("probe ran") != std::string::npos) ++applications_started;
    }
  }
  // The span reaches past the start: some kills found the application running.
  MESSAGE("kills after the application started: ", applications_started);
}
