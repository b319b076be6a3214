#include <doctest/doctest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/undo_steps.h"
#include "base/user_interface.h"
#include "launcher/main_dll.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "tests/target/support/console.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

SELF_CASE("line_with_code") {
  const char *code = getenv("TEST_ERROR_CODE");
  print_error_with_code("Error, load DLL.", static_cast<uint32_t>(strtoul(code, nullptr, 0)));
}
SELF_CASE("spec_expansion_failure") { fail_spec_expansion(L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"); }
SELF_CASE("output_line_failure") { fail_with_output_line("Error, couldn't decode attached data."); }
SELF_CASE("system_error_failure") { fail_with_system_error("Error, couldn't launch child", 2); }
SELF_CASE("silent_guard") { silent_guard(); }

namespace {

struct PathRow {
  std::wstring path;
  std::string utf8;
};

std::string repeated(const std::string &text, size_t count) {
  std::string result;
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

std::wstring repeated(const std::wstring &text, size_t count) {
  std::wstring result;
  for (size_t i = 0; i < count; ++i) result += text;
  return result;
}

const std::vector<PathRow> &path_rows() {
  static const std::vector<PathRow> rows = {
      // Profile and folder names beyond ASCII: two- and three-byte characters.
      {L"C:\\Users\\Jos\u00e9\\AppData\\Local\\Temp\\caf\u00e9-\u65e5\u672c",
       "C:\\Users\\Jos\xc3\xa9\\AppData\\Local\\Temp\\caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac"},
      {L"C:\\Users\\\u0418\u0432\u0430\u043d", "C:\\Users\\\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},
      // A surrogate pair is one four-byte character; a unit without its pair is U+FFFD.
      {L"C:\\\xd83d\xde00", "C:\\\xf0\x9f\x98\x80"},
      {L"C:\\a\xd800", "C:\\a\xef\xbf\xbd"},
      {L"C:\\\xdc00z", "C:\\\xef\xbf\xbdz"},
      {L"\xdc00\xd800", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Longer than any one write: nothing is cut, and no pair is split.
      {repeated(L"\xd83d\xde00", 6000), repeated("\xf0\x9f\x98\x80", 6000)},
      {repeated(L"\u00e9", 20000), repeated("\xc3\xa9", 20000)},
  };
  return rows;
}

const wchar_t *path_of_row() {
  const char *row = getenv("TEST_PATH_ROW");
  return path_rows().at(strtoul(row, nullptr, 10)).path.c_str();
}

}  // namespace

SELF_CASE("path_line") { fail_with_path_line("Error, failed to open '", path_of_row(), "' for writing."); }

// The run-time library's text-mode streams end every line with CR LF.
namespace {
ProcessResult line_for_code(const char *code) {
  return run_self_case("line_with_code", {L"TEST_ERROR_CODE=" + widen(code)});
}
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }
}  // namespace

TEST_CASE("the error line with a system code has the message, the signed code and the text") {
  // A code with a system text: the text follows, with its line breaks gone.
  ProcessResult found = line_for_code("2");
  CHECK(starts_with(found.standard_error, "Error, load DLL. ([Error 2] "));
  CHECK(found.standard_error.size() > std::string("Error, load DLL. ([Error 2] )\n").size());
  CHECK(found.standard_error.find('\r') == found.standard_error.size() - 2);
  CHECK(found.standard_error.find('\n') == found.standard_error.size() - 1);
  CHECK(found.standard_error.substr(found.standard_error.size() - 3) == ")\r\n");
  CHECK(found.standard_output.empty());
  CHECK(found.exit_code == 0);

  // A code the system has no text for: the parenthesis closes right after the blank.
  CHECK(line_for_code("0x1234567").standard_error == "Error, load DLL. ([Error 19088743] )\r\n");

  // A code with its highest bit set is printed as a negative number.
  CHECK(line_for_code("0xA1234567").standard_error == "Error, load DLL. ([Error -1591523993] )\r\n");
  CHECK(line_for_code("0xFFFFFFFF").standard_error == "Error, load DLL. ([Error -1] )\r\n");
}

TEST_CASE("each way of failing ends the process as it should") {
  ProcessResult spec = run_self_case("spec_expansion_failure");
  CHECK(spec.standard_error == "Error, couldn't runtime expand spec '{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\r\n");
  CHECK(spec.exit_code == kGuardExitCode);

  ProcessResult output = run_self_case("output_line_failure");
  CHECK(output.standard_output == "Error, couldn't decode attached data.\r\n");
  CHECK(output.standard_error.empty());
  CHECK(output.exit_code == 2);

  // No period after "child": the blank and the parenthesis follow at once.
  ProcessResult system = run_self_case("system_error_failure");
  CHECK(starts_with(system.standard_error, "Error, couldn't launch child ([Error 2] "));
  CHECK(system.exit_code == 2);

  ProcessResult guard = run_self_case("silent_guard");
  CHECK(guard.standard_output.empty());
  CHECK(guard.standard_error.empty());
  CHECK(guard.exit_code == kGuardExitCode);
}

// On a pipe or in a file the line is UTF-8; the texts and the CR LF stay.
TEST_CASE("a path line reaches a pipe whole, in UTF-8") {
  for (size_t row = 0; row < path_rows().size(); ++row) {
    CAPTURE(row);
    ProcessResult result = run_self_case("path_line", {L"TEST_PATH_ROW=" + std::to_wstring(row)});
    CHECK(result.exit_code == 2);
    CHECK(result.standard_output.empty());
    CHECK(result.standard_error == "Error, failed to open '" + path_rows()[row].utf8 + "' for writing.\r\n");
  }
}

// On a console the line goes in as UTF-16, whatever the console's code page.
TEST_CASE("a path line reaches a console whole, in UTF-16") {
  std::wstring self = own_executable_path();
  for (size_t row = 0; row < 3; ++row) {
    CAPTURE(row);
    ConsoleResult result =
        run_on_console(self, L"\"" + self + L"\" --case path_line", {L"TEST_PATH_ROW=" + std::to_wstring(row)});
    CHECK(result.exit_code == 2);
    CHECK(narrow(result.text) == narrow(L"Error, failed to open '" + path_rows()[row].path + L"' for writing."));
  }
}

namespace {

// Each step notes its letter when it runs.
std::string steps_run;
void step_a() { steps_run += 'a'; }
void step_b() { steps_run += 'b'; }
void step_c() { steps_run += 'c'; }
UndoStep step_of(char letter) { return letter == 'a' ? step_a : letter == 'b' ? step_b : step_c; }

// The same letters on standard error, for the failure endings, which end the process.
void note_a_undone() { fputs("a", stderr); }
void note_b_undone() { fputs("b", stderr); }

void push_noting_steps() {
  push_undo_step(note_a_undone);
  push_undo_step(note_b_undone);
}

// A step that itself ends in a guard, as a step that met a full buffer would.
void note_c_then_guard() {
  fputs("c", stderr);
  silent_guard();
}

HANDLE step_entered;
HANDLE step_may_end;

// Holds the first thread inside the stack until the test lets it go on.
void held_step() {
  steps_run += 'h';
  SetEvent(step_entered);
  WaitForSingleObject(step_may_end, INFINITE);
  steps_run += 'H';
}

DWORD WINAPI run_undo_steps_on_thread(void *) {
  run_undo_steps();
  return 0;
}

}  // namespace

// "+x" pushes step x, "-x" pops it; then the stack runs twice. The steps run
// newest first, each once; a popped step never runs, and a pop takes the
// newest push of its step, wherever it stands.
TEST_CASE("the undo stack runs what is pushed, newest first, each step once") {
  struct Row {
    const char *rule;
    const char *operations;
    const char *pops_found;  // one '1' or '0' per pop
    const char *run;
  };
  const Row rows[] = {
      {"newest first", "+a+b+c", "", "cba"},
      {"a step pushed then popped is not run", "+a+b-b", "1", "a"},
      {"a pop takes its step from below the top", "+a+b+c-b", "1", "ca"},
      {"a pop takes the newest push of its step", "+a+b+a-a", "1", "ba"},
      {"a pop of a step not pushed takes nothing", "+a-b", "0", "a"},
      {"the mark's order: the directory's step off, the mark's on, the directory's again", "+c+a-a+b+a", "1", "abc"},
      {"nothing pushed, nothing run", "", "", ""},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    steps_run.clear();
    std::string pops;
    for (const char *operation = row.operations; *operation != '\0'; operation += 2) {
      if (operation[0] == '+') {
        push_undo_step(step_of(operation[1]));
      } else {
        pops += pop_undo_step(step_of(operation[1])) ? '1' : '0';
      }
    }
    CHECK(pops == row.pops_found);
    run_undo_steps();
    CHECK(steps_run == row.run);
    run_undo_steps();
    CHECK(steps_run == row.run);
  }
}

// A second thread that runs the stack while the first is inside a step waits
// for it, and then finds every step done.
TEST_CASE("two threads run the undo steps once, in order") {
  steps_run.clear();
  step_entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  step_may_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  push_undo_step(step_a);
  push_undo_step(held_step);
  HANDLE first = CreateThread(nullptr, 0, run_undo_steps_on_thread, nullptr, 0, nullptr);
  WaitForSingleObject(step_entered, INFINITE);
  HANDLE second = CreateThread(nullptr, 0, run_undo_steps_on_thread, nullptr, 0, nullptr);
  SetEvent(step_may_end);
  WaitForSingleObject(first, INFINITE);
  WaitForSingleObject(second, INFINITE);
  CHECK(steps_run == "hHa");
  for (HANDLE handle : {first, second, step_entered, step_may_end}) CloseHandle(handle);
}

SELF_CASE("undo_then_output_line_failure") {
  push_noting_steps();
  fail_with_output_line("Error, couldn't decode attached data.");
}
SELF_CASE("undo_then_silent_guard") {
  push_noting_steps();
  silent_guard();
}
SELF_CASE("undo_step_ends_in_guard") {
  push_noting_steps();
  push_undo_step(note_c_then_guard);
  fail_with_output_line("Error, couldn't decode attached data.");
}

// Both failure endings undo what the run made, newest first, before the
// process ends with its code.
TEST_CASE("the failure endings run the undo steps") {
  struct Row {
    const char *self_case;
    unsigned long exit_code;
    const char *output;
    const char *undone;
  };
  const Row rows[] = {
      {"undo_then_output_line_failure", 2, "Error, couldn't decode attached data.\r\n", "ba"},
      {"undo_then_silent_guard", kGuardExitCode, "", "ba"},
      // A step's own guard runs the steps below it on the same thread, then ends.
      {"undo_step_ends_in_guard", kGuardExitCode, "Error, couldn't decode attached data.\r\n", "cba"},
  };
  for (const Row &row : rows) {
    CAPTURE(row.self_case);
    ProcessResult result = run_self_case(row.self_case);
    CHECK(result.exit_code == row.exit_code);
    CHECK(result.standard_output == row.output);
    CHECK(result.standard_error == row.undone);
  }
}

namespace {

// The dialog's text after a marker on standard output, where a test program,
// which is no GUI build, would show nothing.
void write_dialog_text() {
  std::string text = "--dialog--\n";
  for (const wchar_t *unit = failure_dialog_text(); *unit != L'\0'; ++unit) text += static_cast<char>(*unit);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string dialog_of(const ProcessResult &result) {
  size_t marker = result.standard_output.find("--dialog--\n");
  return marker == std::string::npos ? "(none)" : result.standard_output.substr(marker + 11);
}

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

DWORD refused_load_error;
HMODULE WINAPI refuse_load(LPCWSTR, HANDLE, DWORD) {
  // What the DLL's start-up would see of the parent's hand-over.
  printf("hand-over variable %s\n", GetEnvironmentVariableW(L"TRAVEK_ONEFILE_DIALOG", nullptr, 0) ? "seen" : "gone");
  fflush(stdout);
  SetLastError(refused_load_error);
  return nullptr;
}

const wchar_t kStray[] = L"C:\\Users\\someone\\AppData\\Local\\Temp\\onefile_1";

// A fresh folder below the test's working directory, which is in the build tree.
std::wstring scratch_folder(const wchar_t *name) {
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  std::wstring folder = std::wstring(current) + L"\\error_reporting_" + name;
  remove_tree(folder);
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void write_small_file(const std::wstring &path, const std::string &content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

std::string policy_line_for(const std::wstring &folder) {
  return "The system's policy does not allow programs to run from '" + narrow(folder) +
         "'; TMP set to a folder where programs may run, or a build whose kept folder is in such a place, allows "
         "it.\r\n";
}

}  // namespace

SELF_CASE("dialog_of_failure") {
  set_failure_dialog(write_dialog_text);
  std::string row = getenv("TEST_DIALOG_ROW");
  if (row == "decode") fail_with_output_line("Error, couldn't decode attached data.");
  if (row == "header") fail_with_output_line("Error, couldn't find attached data header.");
  if (row == "disk") fail_with_system_error("Error, couldn't unpack file to target path.", ERROR_DISK_FULL);
  if (row == "memory") fail_with_output_line(kMemoryMessage);
  if (row == "foreign") fail_with_path_line("Error, target directory '", kStray, "' can be written by other users.");
  if (row == "spec") fail_unusable_spec(L"{TEMP}\\x");
  if (row == "launch") fail_with_system_error("Error, couldn't launch child", 2);
  if (row == "named") {
    set_failure_meaning(FailureMeaning::kMissingPart, L"libmycore.dll");
    fail_with_output_line("Error, couldn't decode attached data.");
  }
}

// The main DLL of the folder TEST_FOLDER (made by the test, with or without
// a main.dll) as a child loads it, through a load that fails with TEST_LOAD_ERROR.
SELF_CASE("refused_main_dll_load") {
  set_failure_dialog(write_dialog_text);
  wcscpy(target_directory, _wgetenv(L"TEST_FOLDER"));
  static std::string data = attached_data_naming_main_dll();
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  record_main_dll_path();
  refused_load_error = static_cast<DWORD>(strtoul(getenv("TEST_LOAD_ERROR"), nullptr, 10));
  system_calls.load_library = refuse_load;
  start_main_dll();
}

// Rule: the dialog leads with one sentence for the person who started the
// program, named after the product, then a blank line and the lines as written.
TEST_CASE("the failure dialog says what the failure means for the person, then the lines") {
  const std::string name = narrow(TRAVEK_TEST_PRODUCT_NAME);
  struct Row {
    const char *row;
    std::string sentence;
    std::string lines;
  };
  const Row rows[] = {
      {"decode", name + " cannot start because this file is damaged. Download it again.",
       "Error, couldn't decode attached data."},
      {"header", name + " cannot start because this file is damaged. Download it again.",
       "Error, couldn't find attached data header."},
      {"disk", name + " cannot start because the disk is full. Free some space and start it again.",
       "Error, couldn't unpack file to target path. ([Error 112] "},
      {"memory",
       name + " cannot start because there is not enough free memory. Close other programs and start it again.",
       "Error, couldn't allocate memory."},
      {"foreign", name + " cannot start because it cannot use the folder it unpacks into; the lines below say why.",
       "Error, target directory '" + narrow(kStray) + "' can be written by other users."},
      {"spec", name + " cannot start because it cannot use the folder it unpacks into; the lines below say why.",
       "Error, couldn't runtime expand spec '{TEMP}\\x'."},
      {"launch", name + " cannot start.", "Error, couldn't launch child ([Error 2] "},
      // A step that knows what failed names it; the line's own meaning gives way.
      {"named",
       name + " cannot start because a part of it, libmycore.dll, is missing or damaged. Reinstalling " + name +
           " may fix this.",
       "Error, couldn't decode attached data."},
  };
  for (const Row &row : rows) {
    CAPTURE(row.row);
    ProcessResult result = run_self_case("dialog_of_failure", {L"TEST_DIALOG_ROW=" + widen(row.row)});
    CHECK(result.exit_code == 2);
    std::string dialog = dialog_of(result);
    CHECK(starts_with(dialog, row.sentence + "\r\n\r\n" + row.lines));
    // Standard error keeps its lines alone.
    CHECK(result.standard_error.find("cannot start") == std::string::npos);
  }
}

// Rule: a load that the system's policy refuses (1260, or 5 for a file that
// can be read) gets one line more after the load line, naming the folder; a
// file that cannot be read at all gets none.
TEST_CASE("a policy-blocked load of the main DLL is explained") {
  std::wstring folder = scratch_folder(L"policy");
  std::wstring without_dll = scratch_folder(L"policy_nothing");
  write_small_file(folder + L"\\main.dll", "not loaded: the load fails first");
  const std::string name = narrow(TRAVEK_TEST_PRODUCT_NAME);
  const std::string policy_sentence =
      name +
      " cannot start because this computer's policy does not allow programs to run from the folder it "
      "unpacks into.";
  struct Row {
    const char *error;
    const std::wstring *folder;
    bool explained;
  };
  const Row rows[] = {
      {"1260", &folder, true}, {"5", &folder, true}, {"1260", &without_dll, true}, {"5", &without_dll, false}};
  for (const Row &row : rows) {
    CAPTURE(row.error);
    CAPTURE(narrow(*row.folder));
    // A hand-over named in the environment, forged here, goes before the load, and is no handle to write to.
    ProcessResult result = run_self_case(
        "refused_main_dll_load",
        {L"TEST_FOLDER=" + *row.folder, L"TEST_LOAD_ERROR=" + widen(row.error), L"TRAVEK_ONEFILE_DIALOG=4242"});
    CHECK(result.exit_code == 2);
    CHECK(starts_with(result.standard_output, "hand-over variable gone\r\n"));
    std::string load_line = "Error, load DLL. ([Error " + std::string(row.error) + "] ";
    CHECK(starts_with(result.standard_error, load_line));
    size_t second = result.standard_error.find("\r\n") + 2;
    std::string rest = result.standard_error.substr(second);
    CHECK(rest == (row.explained ? policy_line_for(*row.folder) : std::string()));
    std::string dialog = dialog_of(result);
    if (row.explained) {
      CHECK(starts_with(dialog, policy_sentence));
    } else {
      CHECK(starts_with(dialog, name + " cannot start because a part of it, main.dll, is missing or damaged."));
    }
  }
  remove_tree(folder);
  remove_tree(without_dll);
}
