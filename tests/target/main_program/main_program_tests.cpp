// A main program that is an executable, as its user meets it: the launcher's
// arguments, streams, directory and exit code are the program's; it sees the
// launcher's variables and no run identity; Ctrl+C ends the run as for a
// main DLL; what it starts keeps the folder until it ends, unless it leaves
// the job; a killed parent takes the job along; a DLL it lacks is named.
#include <doctest/doctest.h>

#include <windows.h>

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// No run of these launchers takes this long; a run that does has hung.
constexpr DWORD kHangLimitMs = 60000;
constexpr const char *kSentinelText = "sentinel";

std::wstring main_program_directory() { return folder_from_unix_variable(L"TRAVEK_MAIN_PROGRAM_DIR"); }

std::wstring launcher_path(const wchar_t *name) { return main_program_directory() + L"\\launchers\\" + name + L".exe"; }

std::wstring payload_program(const wchar_t *payload) {
  return main_program_directory() + L"\\payloads\\" + payload + L"\\app.exe";
}

// No doctest assertions in what the console driver uses: it runs outside the suite.
void write_file(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool wait_for(const std::wstring &path) {
  for (DWORD waited = 0; waited < kHangLimitMs; waited += 2) {
    if (path_exists(path)) return true;
    Sleep(2);
  }
  return false;
}

DWORD exit_code_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

// One test's own TMP and TEMP and working directory, each with a sentinel
// where a stray removal or write would show, and its runs' files beside them.
struct Scratch {
  std::wstring path, temp, cwd;
  explicit Scratch(const std::wstring &name) {
    path = main_program_directory() + L"\\runs\\" + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW((main_program_directory() + L"\\runs").c_str(), nullptr);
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

// A launcher started without waiting, its standard input read from a file
// and its two output streams written to files of the scratch folder.
struct StartedRun {
  PROCESS_INFORMATION parent{};
  std::wstring out, err, marker;
  HANDLE application = nullptr;

  StartedRun(const Scratch &scratch, const std::wstring &application_path, const std::wstring &tail,
             const std::wstring &tag, std::vector<std::wstring> changes, const std::string &input_text = "") {
    out = scratch.path + L"\\" + tag + L".out";
    err = scratch.path + L"\\" + tag + L".err";
    marker = scratch.path + L"\\" + tag + L".marker";
    std::wstring input_path = scratch.path + L"\\" + tag + L".in";
    write_file(input_path, input_text);
    changes.push_back(L"PROBE_MARKER=" + marker);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE out_file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE err_file = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  CREATE_ALWAYS, 0, nullptr);
    HANDLE input = CreateFileW(input_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    DWORD start_error = 0;
    start_process(application_path, L"\"" + application_path + L"\"" + tail, scratch.environment(changes), scratch.cwd,
                  input, out_file, err_file, &parent, &start_error);
    CloseHandle(out_file);
    CloseHandle(err_file);
    CloseHandle(input);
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
  DWORD wait_for_end() {
    REQUIRE(parent.hProcess != nullptr);
    REQUIRE(WaitForSingleObject(parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    return exit_code_of(parent.hProcess);
  }
  bool wait_for_application() {
    if (!wait_for(marker)) return false;
    DWORD pid = strtoul(read_marker_fields(marker)["pid"].c_str(), nullptr, 10);
    application = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    return application != nullptr;
  }
  // The folder the program runs from.
  std::wstring folder() {
    std::wstring exe = widen(read_marker_fields(marker)["exe"]);
    return exe.substr(0, exe.rfind(L'\\'));
  }
  std::string output() const { return read_file(out); }
  std::string error() const { return read_file(err); }
};

std::wstring from_hex(const std::string &hex) {
  std::wstring text;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4)
    text.push_back(wchar_t(strtoul(hex.substr(i, 4).c_str(), nullptr, 16)));
  return text;
}

// The probe's report: each key's values in order, the hex ones decoded.
std::multimap<std::string, std::wstring> report_of(const std::string &output) {
  std::multimap<std::string, std::wstring> fields;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      bool hex = key == "command_line" || key == "arg" || key == "cwd" || key == "exe" || key == "onefile_directory" ||
                 key == "original_argv0";
      fields.emplace(key, hex ? from_hex(value) : widen(value));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

std::wstring field(const std::multimap<std::string, std::wstring> &report, const char *key) {
  auto found = report.find(key);
  return found == report.end() ? std::wstring(L"<none>") : found->second;
}

std::vector<std::wstring> arguments_of(const std::multimap<std::string, std::wstring> &report) {
  std::vector<std::wstring> arguments;
  auto [first, last] = report.equal_range("arg");
  for (auto it = first; it != last; ++it) arguments.push_back(it->second);
  return arguments;
}

BOOL WINAPI keep_driver_running(DWORD) { return TRUE; }

}  // namespace

// A helper that leaves the job: it writes its id and waits.
SELF_CASE("helper") {
  wchar_t file[4096];
  GetEnvironmentVariableW(L"HELPER_PID_FILE", file, 4096);  // length without the NUL; 0 when unset
  std::wstring partial = std::wstring(file) + L".part";
  std::string pid = std::to_string(GetCurrentProcessId());
  HANDLE out = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(out, pid.data(), DWORD(pid.size()), &written, nullptr);
  CloseHandle(out);
  MoveFileExW(partial.c_str(), file, MOVEFILE_REPLACE_EXISTING);
  Sleep(kHangLimitMs);
}

// Rule: the program's command line is its quoted path and the launcher's line
// after its first argument as typed, so it splits into the very arguments the
// program gets when started directly with the same line.
TEST_CASE("the launcher's arguments reach the main program as typed") {
  Scratch scratch(L"arguments");
  const wchar_t *tails[] = {
      L"",
      L" a b c",
      L" \"with blank\" x",
      L" \"\" \"\" end",
      L" \"\"",
      L" back\\\\slash\\ \"q\\\\\\\"uote\" \\\\\"",
      L"\t tabbed  double  blanks ",
      L" \"open quote",
      L" \u00e9t\u00e9 \u65e5\u672c \U0001F600",
  };
  std::wstring launcher = launcher_path(L"console");
  std::wstring direct = payload_program(L"console");
  for (const wchar_t *tail : tails) {
    CAPTURE(narrow(tail));
    ProcessResult packed = run_process(launcher, L"\"" + launcher + L"\"" + tail, scratch.environment({}), scratch.cwd);
    ProcessResult plain = run_process(direct, L"\"" + direct + L"\"" + tail, scratch.environment({}), scratch.cwd);
    REQUIRE(packed.exit_code == 0);
    auto seen = report_of(packed.standard_output);
    auto expected = report_of(plain.standard_output);
    CHECK(field(seen, "command_line") == L"\"" + field(seen, "exe") + L"\"" + tail);
    CHECK(field(seen, "argc") == field(expected, "argc"));
    CHECK(arguments_of(seen) == arguments_of(expected));
    CHECK(packed.standard_error.empty());
  }
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// Rule: the program's exit code, all 32 bits of it, is the launcher's; its
// standard input, output and error are the launcher's own; it runs in the
// launcher's current directory and sees the launcher's variables, never a run
// identity, even one forged in the launcher's environment.
TEST_CASE("the main program's streams, directory, variables and exit code are the launcher's") {
  const DWORD codes[] = {0, 1, 255, 0x7FFFFFFF, 0xFFFFFFFF, 0xC000013A};
  Scratch scratch(L"streams");
  std::wstring launcher = launcher_path(L"console");
  for (DWORD code : codes) {
    CAPTURE(code);
    wchar_t code_text[16];
    swprintf(code_text, 16, L"0x%lx", static_cast<unsigned long>(code));
    StartedRun run(scratch, launcher, L" one", L"code",
                   {L"PROBE_EXIT_CODE=" + std::wstring(code_text), L"PROBE_ECHO_INPUT=1",
                    L"TRAVEK_ONEFILE_RANDOM=AAAAAAAAAAA", L"TRAVEK_ONEFILE_TIME_US=000001", L"TRAVEK_ONEFILE_START=1",
                    L"TRAVEK_ONEFILE_DEPTH=5:0000", L"TRAVEK_ONEFILE_RELEASE=1,2,3"},
                   "input line one\r\ninput line two\r\n");
    CHECK(run.wait_for_end() == code);
    std::string output = run.output();
    auto seen = report_of(output);
    CHECK(output.find("input line one\r\ninput line two\r\n") != std::string::npos);
    CHECK(run.error() == "probe error line\r\n");
    CHECK(field(seen, "cwd") == scratch.cwd);
    CHECK(field(seen, "onefile_directory") == main_program_directory() + L"\\launchers");
    CHECK(field(seen, "original_argv0") == launcher);
    CHECK(field(seen, "identity_variables") == L"0");
    std::wstring exe = field(seen, "exe");
    CHECK(exe.rfind(scratch.temp + L"\\onefile_", 0) == 0);
    CHECK(!path_exists(exe));
  }
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// Rule: a kept folder's program runs from the kept folder, unpacked on the
// first start and reused on the next, and the folder stays.
TEST_CASE("a kept build starts its main program from the kept folder, first and again") {
  Scratch scratch(L"kept");
  std::wstring launcher = launcher_path(L"kept");
  for (int start = 0; start < 2; ++start) {
    CAPTURE(start);
    ProcessResult run = run_process(launcher, L"\"" + launcher + L"\" x", scratch.environment({}), scratch.cwd);
    CHECK(run.exit_code == 0);
    CHECK(field(report_of(run.standard_output), "exe") == scratch.temp + L"\\kept_program\\app.exe");
    CHECK(run.standard_error.empty());
  }
  CHECK(scratch.left_in_temp() == std::vector<std::wstring>{L"kept_program", L"kept_program.travek-identity"});
  CHECK(scratch.sentinels_intact());
}

// Rule: a GUI main program gets a GUI launcher, which gives it its streams and ends with its code.
TEST_CASE("a GUI main program runs from a GUI launcher") {
  Scratch scratch(L"gui");
  std::wstring launcher = launcher_path(L"gui");
  ProcessResult run = run_process(launcher, L"\"" + launcher + L"\"", scratch.environment({}), scratch.cwd);
  CHECK(run.exit_code == 3);
  CHECK(run.standard_output == "gui ran\r\n");
  CHECK(run.standard_error.empty());
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// Rule: processes the program starts stay in its job, and the folder lives
// until the last of them has ended: each reads a payload file 1.5 s after
// the program itself has ended.
TEST_CASE("an application that restarts itself, or starts a helper from its folder, keeps its files") {
  Scratch scratch(L"later");
  std::wstring launcher = launcher_path(L"console");
  const std::pair<const wchar_t *, const char *> rows[] = {{L"PROBE_RESTART=1", "restarted_read=1\r\n"},
                                                           {L"PROBE_HELPER=1", "helper_read=1\r\n"}};
  for (const auto &[change, line] : rows) {
    CAPTURE(narrow(change));
    ProcessResult run = run_process(launcher, L"\"" + launcher + L"\"", scratch.environment({change}), scratch.cwd);
    CHECK(run.exit_code == 0);
    CHECK(run.standard_output.find(line) != std::string::npos);
    CHECK(run.standard_error.empty());
    CHECK(scratch.left_in_temp().empty());
  }
  CHECK(scratch.sentinels_intact());
}

// Rule: a helper started with CREATE_BREAKAWAY_FROM_JOB leaves the job: the
// launcher ends with the program, removes the folder, and the helper lives on.
TEST_CASE("a helper that leaves the job outlives the launcher") {
  Scratch scratch(L"breakaway");
  std::wstring pid_file = scratch.path + L"\\helper.pid";
  StartedRun run(
      scratch, launcher_path(L"console"), L"", L"breakaway",
      {L"PROBE_BREAKAWAY_HELPER=" + own_executable_path(), L"HELPER_PID_FILE=" + pid_file, L"PROBE_EXIT_CODE=4"});
  CHECK(run.wait_for_end() == 4);
  CHECK(run.output().find("breakaway_started=1") != std::string::npos);
  REQUIRE(wait_for(pid_file));
  HANDLE helper = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(read_file(pid_file)));
  REQUIRE(helper != nullptr);
  CHECK(WaitForSingleObject(helper, 0) == WAIT_TIMEOUT);
  CHECK(scratch.left_in_temp().empty());
  TerminateProcess(helper, 0);
  WaitForSingleObject(helper, kHangLimitMs);
  CloseHandle(helper);
  CHECK(scratch.sentinels_intact());
}

// Rule: a parent killed hard takes its job, and so the program, along; the
// folder and its mark stay until a later run collects them.
TEST_CASE("a parent killed hard takes the application along; a later run collects its folder") {
  Scratch scratch(L"killed");
  std::wstring dead;
  {
    StartedRun killed(scratch, launcher_path(L"console"), L"", L"killed", {L"PROBE_WAIT_MS=60000"});
    REQUIRE(killed.wait_for_application());
    dead = killed.folder();
    TerminateProcess(killed.parent.hProcess, 1);
    REQUIRE(WaitForSingleObject(killed.parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
    CHECK(WaitForSingleObject(killed.application, kHangLimitMs) == WAIT_OBJECT_0);
  }
  CHECK(path_exists(dead + L"\\app.exe"));
  CHECK(path_exists(dead + L".travek-run"));
  std::wstring launcher = launcher_path(L"console");
  ProcessResult later =
      run_process(launcher, L"\"" + launcher + L"\"", scratch.environment({L"PROBE_WAIT_MS=2000"}), scratch.cwd);
  CHECK(later.exit_code == 0);
  CHECK(!path_exists(dead));
  CHECK(!path_exists(dead + L".travek-run"));
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

// Rule: a program the loader cannot start for a DLL it lacks ends the run
// with the launcher's line, the DLL named by the same diagnosis as a main
// DLL's, exit code 2 and nothing left.
TEST_CASE("a main program that lacks a DLL: the line names it, exit 2, nothing left") {
  Scratch scratch(L"missing");
  std::wstring launcher = launcher_path(L"missing");
  ProcessResult run = run_process(launcher, L"\"" + launcher + L"\"", scratch.environment({}), scratch.cwd);
  CAPTURE(run.standard_error);
  CHECK(run.exit_code == 2);
  CHECK(run.standard_output.empty());
  CHECK(run.standard_error.rfind("Error, couldn't start the main program. ([Error 126]", 0) == 0);
  CHECK(run.standard_error.find("app.exe needs absent_dep.dll, which is neither in '") != std::string::npos);
  CHECK(scratch.left_in_temp().empty());
  CHECK(scratch.sentinels_intact());
}

namespace {

// The console driver: a console of its own that keeps it alive, the launcher
// started in it, Ctrl+C at the row's moment ("unpacking": the program is on
// disk, not started; "running": it wrote its marker).
void drive_ctrl_c(const wchar_t *launcher, const wchar_t *moment, const std::vector<std::wstring> &changes) {
  HANDLE results = GetStdHandle(STD_OUTPUT_HANDLE);
  Scratch scratch(std::wstring(L"ctrl_c_") + moment);
  // Under Wine the driver starts with a console of the Unix side's, which
  // cannot deliver events: it leaves it for one of its own.
  FreeConsole();
  AllocConsole();
  SetStdHandle(STD_OUTPUT_HANDLE, results);
  SetConsoleCtrlHandler(keep_driver_running, TRUE);
  StartedRun run(scratch, launcher_path(launcher), L"", L"ctrl_c", changes);
  if (wcscmp(moment, L"unpacking") == 0) {
    bool seen = false;
    for (DWORD waited = 0; !seen && waited < kHangLimitMs; waited += 1) {
      for (const std::wstring &entry : scratch.left_in_temp()) {
        seen = seen || path_exists(scratch.temp + L"\\" + entry + L"\\app.exe");
      }
      if (!seen) Sleep(1);
    }
    report("program_seen", seen);
  } else {
    report("application_opened", run.wait_for_application());
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (run.application != nullptr) {
    report("application_alive_4s_after", WaitForSingleObject(run.application, 4000) == WAIT_TIMEOUT);
  }
  report("parent_ended", WaitForSingleObject(run.parent.hProcess, kHangLimitMs) == WAIT_OBJECT_0);
  if (run.application != nullptr) {
    report("application_ended", WaitForSingleObject(run.application, kHangLimitMs) == WAIT_OBJECT_0);
    report("application_code", exit_code_of(run.application));
  }
  report("application_started", path_exists(run.marker));
  report("left_in_temp", scratch.left_in_temp().size());
  report("sentinels_intact", scratch.sentinels_intact());
}

}  // namespace

SELF_CASE("ctrl_c") {
  wchar_t moment[32] = {};
  GetEnvironmentVariableW(L"CTRL_C_MOMENT", moment, 32);  // length without the NUL; 0 when unset
  std::vector<std::wstring> changes = {L"PROBE_WAIT_MS=60000"};
  if (wcscmp(moment, L"ignored") == 0) changes.push_back(L"PROBE_IGNORE_INTERRUPT=1");
  drive_ctrl_c(wcscmp(moment, L"unpacking") == 0 ? L"large" : L"console", moment, changes);
}

// Rule: Ctrl+C reaches the program as any console program; the launcher
// gives it the grace period, then ends what is left of the job, removes the
// folder and ends as the system ends an interrupted console program (its
// code is the system's and is not looked at). While the folder is
// unpacked, no program starts.
TEST_CASE("Ctrl+C while the main program runs or while it is unpacked: the folder removed") {
  struct Row {
    const wchar_t *moment;
    std::map<std::string, unsigned long> expected;
  };
  const Row rows[] = {
      {L"running",
       {{"application_opened", 1},
        {"application_alive_4s_after", 0},
        {"parent_ended", 1},
        {"application_ended", 1},
        {"left_in_temp", 0},
        {"sentinels_intact", 1}}},
      {L"ignored",
       {{"application_opened", 1},
        {"application_alive_4s_after", 1},
        {"parent_ended", 1},
        {"application_ended", 1},
        {"application_code", 0xC000013Aul},
        {"left_in_temp", 0},
        {"sentinels_intact", 1}}},
      {L"unpacking",
       {{"program_seen", 1},
        {"parent_ended", 1},
        {"application_started", 0},
        {"left_in_temp", 0},
        {"sentinels_intact", 1}}},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.moment));
    ProcessResult result = run_self_case("ctrl_c", {std::wstring(L"CTRL_C_MOMENT=") + row.moment});
    CAPTURE(result.standard_output);
    REQUIRE(result.exit_code == 0);
    std::map<std::string, unsigned long> seen = parse_report(result.standard_output);
    for (const auto &[key, value] : row.expected) {
      CAPTURE(key);
      CHECK(seen[key] == value);
    }
  }
}
