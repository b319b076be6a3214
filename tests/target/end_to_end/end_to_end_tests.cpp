// Real launchers, started the way a user starts them: an exact command line,
// the full 32-bit exit code, both streams, and the files left on disk.
#include <doctest/doctest.h>

#include <windows.h>

#include <shellapi.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "base/system_calls.h"
#include "launcher/main_dll.h"
#include "launcher/role_selection.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "tests/target/end_to_end/report_format.h"
#include "tests/target/support/console.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

std::wstring e2e_directory() {
  std::wstring folder = folder_from_unix_variable(L"TRAVEK_E2E_DIR");
  REQUIRE(!folder.empty());
  return folder;
}

std::wstring launcher_path(const std::wstring &name) { return e2e_directory() + L"\\launchers\\" + name + L".exe"; }

// Each run unpacks below a temporary folder of its own, so that what it
// leaves behind can be seen, and runs in a scratch working directory beside it.
struct TemporaryFolder {
  std::wstring path, working_directory;
  TemporaryFolder() {
    static int counter = 0;
    path = e2e_directory() + L"\\temp" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter);
    working_directory = path + L"_cwd";
    CreateDirectoryW(path.c_str(), nullptr);
    CreateDirectoryW(working_directory.c_str(), nullptr);
  }
  std::vector<std::wstring> entries() const { return folder_entries(path); }
  ~TemporaryFolder() {
    remove_tree(path);
    remove_tree(working_directory);
  }
};

struct Run {
  ProcessResult result;
  std::map<std::string, std::string> report;  // key=value lines of the probe
  std::vector<std::string> arguments;
};

// The temporary folder goes first in the environment, so that a caller's own
// TEMP or TMP takes its place.
Run run_launcher(const std::wstring &application, const std::wstring &command_line, const TemporaryFolder &temp,
                 std::vector<std::wstring> environment = {}, const std::wstring &directory = L"") {
  environment.insert(environment.begin(), {L"TMP=" + temp.path, L"TEMP=" + temp.path});
  Run run;
  run.result =
      run_process(application, command_line, environment, directory.empty() ? temp.working_directory : directory);
  size_t start = 0;
  const std::string &out = run.result.standard_output;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      std::string key = line.substr(0, equals);
      run.report[key] = line.substr(equals + 1);
      if (key.rfind("argv[", 0) == 0) run.arguments.push_back(line.substr(equals + 1));
    }
    start = end + 1;
  }
  return run;
}

Run run_probe(const std::wstring &arguments, const TemporaryFolder &temp, std::vector<std::wstring> environment = {}) {
  std::wstring path = launcher_path(L"probe");
  return run_launcher(path, L"\"" + path + L"\" " + arguments, temp, environment);
}

std::vector<std::string> system_split(const std::wstring &line) {
  int count = 0;
  LPWSTR *split = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(escape_report_value(split[i]));
  LocalFree(split);
  return result;
}

bool all_of(const std::string &text, const char *allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

const char *const kDigits = "0123456789";

}  // namespace

TEST_CASE("the application receives the system's own split of the command line, argument 0 the launch path") {
  const wchar_t *const lines[] = {
      // Lines as people type them.
      L"",
      L"run --verbose",
      L"open \"C:\\Program Files\\App\\file name.txt\"",
      L"copy a.txt b.txt /y",
      // Blanks and tabs between and inside arguments.
      L"a  b\t\tc",
      L"\"a b\" \"c\td\"",
      L"   leading and trailing   ",
      // Quotes and backslashes in front of quotes and elsewhere.
      L"\\\"quoted\\\"",
      L"a\\\\\\\"b",
      L"C:\\dir\\ \"C:\\dir with blank\\\\\"",
      L"\"ab\\\"c\" \"\\\\\" d",
      L"back\\slash\\\\ end\\",
      L"\"unterminated quote",
      // Empty arguments.
      L"\"\" \"\" x",
      L"\"\"",
      // Text beyond ASCII.
      L"caf\u00e9 \u4e2d\u6587 \"\u00fc ber\"",
  };
  TemporaryFolder temp;
  std::wstring launcher = launcher_path(L"probe");
  for (const wchar_t *tail : lines) {
    std::wstring line = L"\"" + launcher + L"\" " + tail;
    CAPTURE(narrow(line));
    Run run = run_launcher(launcher, line, temp);
    CHECK(run.result.exit_code == 0);
    std::vector<std::string> expected = system_split(line);
    expected[0] = escape_report_value(launcher);
    CHECK(run.arguments == expected);
  }
  CHECK(temp.entries().empty());
}

namespace {

// A command line's first argument, its tail, and what the application must
// receive after argument 0 (the launch path).
struct RoundTripCase {
  std::wstring first, tail;
  std::vector<std::string> arguments;
  std::string original_argv0;
};

}  // namespace

// The child is started with the quoted launch path and the parent's own line
// after its first argument, unit for unit: the application's arguments are
// the parent's, and GetCommandLineW shows the tail as it was typed.
TEST_CASE("arguments make the round trip through a child started with the parent's raw tail") {
  std::wstring launcher = launcher_path(L"probe");
  std::wstring blank_folder = e2e_directory() + L"\\launchers\\folder with blank\\probe.exe";
  std::string blank = escape_report_value(blank_folder);
  std::wstring toggled = e2e_directory() + L"\\launchers\\folder\" with \"blank\\probe.exe";
  const RoundTripCase cases[] = {
      // Plain words, and no tail at all.
      {L"\"" + launcher + L"\"", L" run --verbose", {"run", "--verbose"}, escape_report_value(launcher)},
      {L"\"" + launcher + L"\"", L"", {}, escape_report_value(launcher)},
      // Empty arguments stay arguments; runs of blanks and tabs separate.
      {L"\"" + launcher + L"\"", L" \"\" a  \"\"\t\tb", {"", "a", "", "b"}, escape_report_value(launcher)},
      // Quotes, and backslashes in front of quotes and elsewhere.
      {L"\"" + launcher + L"\"",
       L" \\\"quoted\\\" \"say \\\"hi\\\"\" a\\\\\\\"b",
       {"\"quoted\"", "say \"hi\"", "a\\\\\"b"},
       escape_report_value(launcher)},
      {L"\"" + launcher + L"\"",
       L" C:\\dir\\ \"C:\\dir with blank\\\\\" back\\slash\\\\",
       {"C:\\\\dir\\\\", "C:\\\\dir with blank\\\\", "back\\\\slash\\\\\\\\"},
       escape_report_value(launcher)},
      {L"\"" + launcher + L"\"", L" \"unterminated quote", {"unterminated quote"}, escape_report_value(launcher)},
      // A first argument with blanks, quoted whole or in part.
      {L"\"" + blank_folder + L"\"", L" one \"two three\"", {"one", "two three"}, blank},
      {toggled, L"\tx", {"x"}, blank},
      // Text beyond ASCII.
      {L"\"" + launcher + L"\"",
       L" caf\u00e9 \"\u4e2d \u6587\"",
       {"caf\\u00e9", "\\u4e2d \\u6587"},
       escape_report_value(launcher)},
  };
  TemporaryFolder temp;
  for (const RoundTripCase &row : cases) {
    std::wstring line = row.first + row.tail;
    CAPTURE(narrow(line));
    std::wstring application = row.first == L"\"" + launcher + L"\"" ? launcher : blank_folder;
    Run run = run_launcher(application, line, temp);
    CAPTURE(run.result.standard_error);
    CHECK(run.result.exit_code == 0);
    std::vector<std::string> expected{escape_report_value(application)};
    expected.insert(expected.end(), row.arguments.begin(), row.arguments.end());
    CHECK(run.arguments == expected);
    CHECK(run.report["command_line"] == escape_report_value(L"\"" + application + L"\"" + row.tail));
    CHECK(run.report["env TRAVEK_ORIGINAL_ARGV0"] == row.original_argv0);
  }
  CHECK(temp.entries().empty());
}

// shell32 is loaded only for a spec that names {HOME} or {CACHE_DIR}: a
// default start needs it neither for its folder nor for its command line.
TEST_CASE("the parent loads shell32 only when its directory spec needs a known folder") {
  struct Row {
    const wchar_t *launcher;
    const char *shell32;
  };
  const Row rows[] = {{L"probe", "0"}, {L"cache_spec", "1"}};
  TemporaryFolder temp;
  for (const Row &row : rows) {
    CAPTURE(narrow(row.launcher));
    Run run = run_launcher(launcher_path(row.launcher), L"probe a \"b c\"", temp, {L"PROBE_PARENT_MODULES=1"});
    CHECK(run.result.exit_code == 0);
    CHECK(run.report["parent_shell32"] == row.shell32);
    CHECK(run.arguments.size() == 3);
  }
  CHECK(temp.entries().empty());
}

TEST_CASE("argument 0 is the launch path, under a folder with a blank and as typed") {
  TemporaryFolder temp;
  std::wstring launcher = e2e_directory() + L"\\launchers\\folder with blank\\probe.exe";
  Run quoted = run_launcher(launcher, L"\"" + launcher + L"\" one", temp);
  CHECK(quoted.result.exit_code == 0);
  REQUIRE(quoted.arguments.size() == 2);
  CHECK(quoted.arguments[0] == escape_report_value(launcher));
  CHECK(quoted.arguments[1] == "one");

  // Started as "probe" from its own folder: the application still gets the
  // full path, and TRAVEK_ORIGINAL_ARGV0 carries what was typed.
  Run typed = run_launcher(launcher_path(L"probe"), L"probe two", temp, {}, e2e_directory() + L"\\launchers");
  CHECK(typed.arguments[0] == escape_report_value(launcher_path(L"probe")));
  CHECK(typed.report["env TRAVEK_ORIGINAL_ARGV0"] == "probe");
  CHECK(typed.report["env TRAVEK_ONEFILE_DIRECTORY"] == escape_report_value(e2e_directory() + L"\\launchers"));
}

TEST_CASE("the application's exit code passes through both instances unchanged") {
  const unsigned long codes[] = {0, 1, 255, 256, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xC000013A};
  TemporaryFolder temp;
  for (unsigned long code : codes) {
    CAPTURE(code);
    Run run = run_probe(L"", temp, {L"PROBE_EXIT_CODE=" + std::to_wstring(code)});
    CHECK(run.result.exit_code == code);
    CHECK(run.result.standard_error.empty());
  }
  CHECK(temp.entries().empty());
}

TEST_CASE("the application sees the run identity and where the launcher lives, and a new run makes a new identity") {
  TemporaryFolder temp;
  Run run = run_probe(L"", temp,
                      {L"TRAVEK_ONEFILE_PARENT=1", L"TRAVEK_ONEFILE_START=132000000000000000",
                       L"TRAVEK_ONEFILE_TIME_US=000042", L"TRAVEK_ONEFILE_RANDOM=AAAAAAAAAAA"});
  CHECK(run.result.exit_code == 0);
  std::string pid = run.report["env TRAVEK_ONEFILE_PARENT"];
  std::string microseconds = run.report["env TRAVEK_ONEFILE_TIME_US"];
  std::string random = run.report["env TRAVEK_ONEFILE_RANDOM"];
  CHECK(all_of(pid, kDigits));
  CHECK(pid != "1");
  CHECK(microseconds.size() == 6);
  CHECK(all_of(microseconds, kDigits));
  CHECK(random.size() == 11);
  CHECK(random != "AAAAAAAAAAA");
  CHECK(all_of(random, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  CHECK(run.report["env TRAVEK_ONEFILE_START"].empty());
  CHECK(run.report["env TRAVEK_ONEFILE_DIRECTORY"] == escape_report_value(e2e_directory() + L"\\launchers"));
  CHECK(run.report["env TRAVEK_ORIGINAL_ARGV0"] == escape_report_value(launcher_path(L"probe")));
  // The main DLL runs from the target directory named by the identity.
  std::string target = escape_report_value(temp.path) + "\\\\onefile_" + pid + "_" + microseconds + "_" + random;
  CHECK(run.report["dll"] == target + "\\\\main.dll");
  CHECK(temp.entries().empty());
}

TEST_CASE("every payload file is unpacked beside the main DLL, byte for byte") {
  TemporaryFolder temp;
  Run run = run_probe(L"", temp, {L"PROBE_LIST_FILES=1"});
  CHECK(run.result.exit_code == 0);
  std::string chunk(32768, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = "0123456789abcdef"[i % 16];
  auto described = [](const std::string &content) {
    char text[64];
    snprintf(text, sizeof text, "%zu %016llx", content.size(),
             static_cast<unsigned long long>(content_hash(content.data(), content.size())));
    return std::string(text);
  };
  CHECK(run.report["file data\\\\notes.txt"] == described("notes beside the main DLL\n"));
  CHECK(run.report["file data\\\\empty.txt"] == described(""));
  CHECK(run.report["file data\\\\nested\\\\chunk_32768.bin"] == described(chunk));
  CHECK(run.report["file data\\\\nested\\\\deeper\\\\chunk_32769.bin"] == described(chunk + "x"));
  CHECK(run.report.count("file main.dll") == 1);
}

TEST_CASE("the main DLL's dependencies come from the payload and nowhere else") {
  TemporaryFolder temp;
  // Beside it in the payload: loads.
  Run loads = run_launcher(launcher_path(L"dependency"), L"dependency", temp);
  CHECK(loads.result.exit_code == 0);
  CHECK(loads.report["dependency"] == "42");

  // Missing from the payload: the load fails with the system's code, and both
  // instances end with 2.
  Run missing = run_launcher(launcher_path(L"missing_dependency"), L"missing_dependency", temp);
  CHECK(missing.result.exit_code == 2);
  CHECK(missing.result.standard_error.rfind("Error, load DLL. ([Error 126] ", 0) == 0);
  CHECK(missing.result.standard_output.empty());

  // A DLL of that name in the current directory is never loaded.
  Run planted = run_launcher(launcher_path(L"missing_dependency"), L"missing_dependency", temp, {},
                             e2e_directory() + L"\\planted");
  CHECK(planted.result.exit_code == 2);
  CHECK(planted.result.standard_error.rfind("Error, load DLL. ([Error 126] ", 0) == 0);
  CHECK(planted.result.standard_output.find("planted") == std::string::npos);

  // Without run_code: the line on standard output, 2 from both instances.
  Run no_entry = run_launcher(launcher_path(L"no_run_code"), L"no_run_code", temp);
  CHECK(no_entry.result.exit_code == 2);
  CHECK(no_entry.result.standard_output == "Error, DLL entry point not found.\r\n");
  CHECK(no_entry.result.standard_error.empty());

  // The mingw-w64 runtime DLLs travel as real third-party dependencies.
  Run runtime = run_launcher(launcher_path(L"cxx_runtime"), L"cxx_runtime", temp);
  CHECK(runtime.result.exit_code == 7);
  CHECK(runtime.report["cxx"] == "caught across the runtime");

  // The child's failures end a run that leaves nothing behind.
  CHECK(temp.entries().empty());
}

// A main DLL that cannot be loaded: after "Error, load DLL." one more line
// names what is missing or broken, and the folder it was looked for in.
TEST_CASE("a failed main DLL load names the missing or broken DLL and its folder") {
  struct Row {
    const wchar_t *launcher;
    std::vector<std::wstring> environment;
    int code;  // the system's code in the first line; 0: 126 or 193, whichever the system gives
    const char *before_folder;
    const char *after_folder;  // behind the "onefile_..." folder's name
  };
  const Row rows[] = {
      {L"missing_dependency", {}, 126, "main.dll needs dependency.dll, which is neither in '", "' nor a system DLL."},
      {L"missing_deep", {}, 126, "middle.dll needs dependency.dll, which is neither in '", "' nor a system DLL."},
      {L"x86_main", {}, 193, "main.dll in '", "' is a 32-bit DLL, not a 64-bit one."},
      {L"corrupt_dependency",
       {},
       0,
       "main.dll needs dependency.dll, which is in '",
       "' but is not a valid 64-bit DLL."},
  };
  for (const Row &row : rows) {
    CAPTURE(escape_report_value(row.launcher));
    TemporaryFolder temp;
    Run run = run_launcher(launcher_path(row.launcher), row.launcher, temp, row.environment);
    const std::string &error = run.result.standard_error;
    CAPTURE(error);
    int code = row.code != 0 ? row.code : error.rfind("Error, load DLL. ([Error 193] ", 0) == 0 ? 193 : 126;
    std::string first = "Error, load DLL. ([Error " + std::to_string(code) + "] ";
    CHECK(error.rfind(first, 0) == 0);
    size_t second = error.find("\r\n") + 2;
    CHECK(error.compare(second, strlen(row.before_folder), row.before_folder) == 0);
    std::string folder_start = std::string(temp.path.begin(), temp.path.end()) + "\\onefile_";  // ASCII
    size_t folder = second + strlen(row.before_folder);
    CHECK(error.compare(folder, folder_start.size(), folder_start) == 0);
    std::string end = std::string(row.after_folder) + "\r\n";
    CHECK(error.size() > end.size());
    CHECK(error.compare(error.size() - end.size(), end.size(), end) == 0);
    // Exactly two lines, and the folder part holds no further quote.
    CHECK(error.find("\r\n", second) == error.size() - 2);
    CHECK(temp.entries().empty());
    // The nested start fails alone; its parent run goes on and ends with 0.
    if (row.environment.empty()) CHECK(run.result.exit_code == 2);
    if (!row.environment.empty()) CHECK(run.report["relaunch"] == "2");
  }
}

TEST_CASE("a launcher started again by its application is a child of the running parent") {
  TemporaryFolder temp;
  Run run = run_probe(L"outer", temp, {L"PROBE_RELAUNCH=1"});
  CHECK(run.result.exit_code == 0);
  CHECK(run.report["relaunch"] == "0");
  // The second start reported last: same target directory, its own arguments.
  CHECK(run.arguments.size() == 4);
  CHECK(run.arguments[1] == "outer");
  CHECK(run.arguments[3] == "nested");
  CHECK(run.result.standard_output.find("dll=" + run.report["dll"]) <
        run.result.standard_output.rfind("dll=" + run.report["dll"]));
  CHECK(temp.entries().empty());
}

TEST_CASE("a parent that fails while unpacking removes its partial target directory") {
  TemporaryFolder temp;
  Run run = run_launcher(launcher_path(L"truncated"), L"truncated", temp);
  CHECK(run.result.exit_code == 2);
  CHECK(run.result.standard_output == "Error, couldn't decode attached data.\r\n");
  CHECK(temp.entries().empty());
}

TEST_CASE("a temporary folder beyond ASCII holds the run, and its error line names it whole") {
  TemporaryFolder temp;
  // A folder of that name: the application runs from below it.
  std::wstring folder = temp.path + L"\\caf\u00e9-\u65e5\u672c";
  REQUIRE(CreateDirectoryW(folder.c_str(), nullptr));
  Run run = run_probe(L"", temp, {L"TEMP=" + folder, L"TMP=" + folder});
  CHECK(run.result.exit_code == 0);
  CHECK(run.report["dll"].rfind(escape_report_value(folder) + "\\\\onefile_", 0) == 0);
  CHECK(folder_entries(folder).empty());

  // A file of that name: the target directory cannot be made below it.
  std::wstring file = temp.path + L"\\\u65e5\u672c-caf\u00e9";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  REQUIRE(created != INVALID_HANDLE_VALUE);
  CloseHandle(created);
  Run failed = run_probe(L"", temp, {L"TEMP=" + file, L"TMP=" + file});
  CHECK(failed.result.exit_code == 2);
  CHECK(failed.result.standard_output.empty());
  const std::string &line = failed.result.standard_error;
  CAPTURE(line);
  std::string start = "Error, couldn't create target directory '" + narrow(file) + "\\onefile_";
  CHECK(line.rfind(start, 0) == 0);
  CHECK(line.size() > start.size() + 4);
  CHECK(line.substr(line.size() - 4) == "'.\r\n");

  // On a console: the same line, in UTF-16.
  std::wstring launcher = launcher_path(L"probe");
  ConsoleResult shown = run_on_console(launcher, L"probe", {L"TEMP=" + file, L"TMP=" + file});
  CHECK(shown.exit_code == 2);
  CHECK(narrow(shown.text).rfind("Error, couldn't create target directory '" + narrow(file) + "\\onefile_", 0) == 0);
  CHECK(narrow(shown.text).substr(narrow(shown.text).size() - 2) == "'.");
}

namespace {

// Attached data whose entry stream names main.dll alone, in one raw zstd block.
std::string attached_data_naming_main_dll() {
  std::string stream;
  for (char unit : std::string("main.dll")) stream += {unit, '\0'};
  stream += std::string(2 + 8 + 2, '\0');  // the name's NUL, a size of 0, the terminator
  std::string frame = "\x28\xB5\x2F\xFD";
  frame += std::string(2, '\0');            // no content size, no checksum; a window of 1 KiB
  size_t block = (stream.size() << 3) | 1;  // the last block, raw
  frame += {static_cast<char>(block), static_cast<char>(block >> 8), static_cast<char>(block >> 16)};
  std::string data = "KAY" + frame + stream + '\0';
  for (int i = 0; i < 8; ++i) data += static_cast<char>((4 + frame.size() + stream.size()) >> (8 * i));
  return data;
}

void *find_all_but_add_dll_directory(const char *name) {
  if (strcmp(name, "AddDllDirectory") != 0) return real_system_calls().find_kernel_function(name);
  printf("asked for AddDllDirectory\n");
  return nullptr;
}

}  // namespace

// The main DLL of the payload folder TEST_PAYLOAD started as a child
// instance does, on a system without AddDllDirectory.
SELF_CASE("start_main_dll_without_add_dll_directory") {
  SetDllDirectoryW(L"");  // as the entry routine does first
  system_calls.find_kernel_function = find_all_but_add_dll_directory;
  std::wstring folder = folder_from_unix_variable(L"TRAVEK_E2E_DIR") + L"\\payloads\\" + _wgetenv(L"TEST_PAYLOAD");
  wcscpy(target_directory, folder.c_str());
  static std::string data = attached_data_naming_main_dll();
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  record_main_dll_path();  // the folder's main.dll, as the child records it
  static wchar_t argument0[] = L"launcher.exe";
  static wchar_t *arguments[] = {argument0, nullptr};
  program_argument_count = 1;
  program_arguments = arguments;
  exit(start_main_dll());
}

// Vista, and 7 without its loader update: the main DLL's folder still comes
// first for its dependencies, ahead of a DLL of the same name in the current
// directory. (That the current directory is not searched at all holds on
// Windows, where SetDllDirectoryW("") takes it out of this search order too;
// Wine's loader still searches it here.)
TEST_CASE("without AddDllDirectory the main DLL's dependencies still come from the payload first") {
  std::wstring self = own_executable_path();
  std::wstring line = L"\"" + self + L"\" --case start_main_dll_without_add_dll_directory";
  ProcessResult loads = run_process(self, line, {L"TEST_PAYLOAD=dependency"}, e2e_directory() + L"\\planted");
  CHECK(loads.exit_code == 0);
  CHECK(loads.standard_output.rfind("asked for AddDllDirectory\r\n", 0) == 0);
  CHECK(loads.standard_output.find("dependency=42\r\n") != std::string::npos);
  CHECK(loads.standard_output.find("planted") == std::string::npos);

  // A dependency found nowhere: the load fails with the system's code.
  ProcessResult missing = run_process(self, line, {L"TEST_PAYLOAD=missing_dependency"}, e2e_directory());
  CHECK(missing.exit_code == 2);
  CHECK(missing.standard_error.rfind("Error, load DLL. ([Error 126] ", 0) == 0);
}

namespace {

// A folder nested in levels of at most 200 units until its path has length units.
std::wstring make_long_folder(const std::wstring &base, size_t length) {
  std::wstring path = base;
  while (path.size() < length) {
    size_t level = std::min<size_t>(200, length - path.size() - 1);
    if (level == 0) level = 1;
    path += L"\\" + std::wstring(level, L'd');
    CreateDirectoryW((L"\\\\?\\" + path).c_str(), nullptr);
  }
  return path;
}

}  // namespace

// Rule: whatever TMP names, the run either unpacks below that folder and leaves
// nothing there, or ends with the spec line before it makes anything; the drive's
// root and the working directory are never written to.
TEST_CASE("the temporary folder: long, missing, relative or a device path is used where it says, or refused") {
  TemporaryFolder temp;
  const std::wstring missing = L"C:\\travek_missing_" + std::to_wstring(GetCurrentProcessId());
  const std::string spec_line = "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n";
  struct Row {
    const char *what;
    std::wstring tmp;          // TMP and TEMP
    std::wstring unpacked_in;  // where the target directory must be; empty: refused with the line
    std::wstring launcher = L"probe";
    std::string line = "";
  };
  const Row rows[] = {
      {"300 units", make_long_folder(temp.path + L"\\u300", 300), make_long_folder(temp.path + L"\\u300", 300)},
      {"3,900 units", make_long_folder(temp.path + L"\\u3900", 3900), make_long_folder(temp.path + L"\\u3900", 3900)},
      {"missing", missing + L"\\no\\tmp", missing + L"\\no\\tmp"},
      {"relative", L"relative\\tmp", temp.working_directory + L"\\relative\\tmp"},
      {"a drive's device path", L"\\\\.\\" + temp.path, L"\\\\.\\" + temp.path},
      {"too long for the target directory", make_long_folder(temp.path + L"\\u4090", 4090), L"", L"probe", spec_line},
      {"a drive's root, for a spec of the folder alone", L"C:\\", L"", L"temp_alone",
       "Error, couldn't runtime expand spec '{TEMP}'.\r\n"},
  };
  const std::vector<std::wstring> c_root = folder_entries(L"C:\\");
  const std::wstring own_root = temp.path.substr(0, 3);
  const std::vector<std::wstring> own_root_before = folder_entries(own_root);
  for (const Row &row : rows) {
    CAPTURE(row.what);
    std::wstring launcher = launcher_path(row.launcher);
    Run run = run_launcher(launcher, L"\"" + launcher + L"\"", temp, {L"TMP=" + row.tmp, L"TEMP=" + row.tmp});
    if (row.unpacked_in.empty()) {
      CHECK(run.result.exit_code == 2);
      CHECK(run.result.standard_output.empty());
      CHECK(run.result.standard_error == row.line);
    } else {
      CHECK(run.result.exit_code == 0);
      CHECK(run.result.standard_error.empty());
      std::string expected = escape_report_value(row.unpacked_in) + "\\\\onefile_";
      CHECK(run.report["dll"].substr(0, expected.size()) == expected);
      CHECK(folder_entries(L"\\\\?\\" +
                           (row.unpacked_in.rfind(L"\\\\.\\", 0) == 0 ? row.unpacked_in.substr(4) : row.unpacked_in))
                .empty());
    }
    CHECK(folder_entries(L"C:\\") == c_root);
    CHECK(folder_entries(own_root) == own_root_before);
    CHECK(folder_entries(temp.working_directory).empty());
  }
  CHECK_FALSE(path_exists(missing));
}
