/*
 * Checks how expand_directory_spec turns a spec with literals and {TOKEN} names into a path, and
 * which of its two failures occurs: a false return, or the end of the process. Cases that return
 * run here through expand, which hands back the result and the buffer's text. Cases that end the
 * process, or need their own environment, are self cases that a test starts as child processes and
 * judges by exit code and output. The tests share the process's environment, program_arguments and
 * system_calls, so whatever a test replaces there must be put back before the next expansion.
 */
#include <doctest/doctest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "base/environment.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "image/product.h"
#include "paths/directory_spec.h"
#include "paths/run_identity.h"
#include "tests/shared/format_rule_checks.h"
#include "tests/target/support/self_case.h"

namespace {

struct Expansion {
  bool expanded;
  std::wstring text;
};

// The buffer starts full of '#', so text that was not ended with a NUL shows up in the result. The
// string's own NUL after the last unit stops the read in that case. The same capacity sizes the
// buffer and limits the expansion.
Expansion expand(const std::wstring &spec, size_t capacity = 4096) {
  std::wstring buffer(capacity, L'#');
  bool expanded = expand_directory_spec(buffer.data(), spec.c_str(), capacity);
  return {expanded, buffer.c_str()};
}

std::wstring temporary_folder_without_backslash() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  while (length > 0 && folder[length - 1] == L'\\') --length;
  return std::wstring(folder, length);
}

// The search resumes behind the inserted value, so a value that contains the marker is not
// replaced again. The marker must not be empty, or the loop would not end.
std::wstring replace_all(std::wstring text, const std::wstring &marker, const std::wstring &value) {
  for (size_t at = text.find(marker); at != std::wstring::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
  return text;
}

// Runs before and after the target directory test, so that identity values in this process's
// environment neither feed that test nor stay behind for later ones. Token rows without a variable
// have nothing to clear.
void clear_run_identity() {
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.variable != nullptr) set_environment_value(token.variable, nullptr);
  }
}

// Program tokens read the argument vector that the entry routine stores.
struct ProgramArgumentsOverride {
  wchar_t *arguments[2];
  // Initialized before the constructor's body replaces the global, so it holds the previous vector
  // for the destructor.
  wchar_t **saved = program_arguments;
  std::wstring argument;
  explicit ProgramArgumentsOverride(const wchar_t *argv0) : argument(argv0 ? argv0 : L"") {
    // The pointer leads into this object's own string, so the object must not be copied or moved
    // while it is installed. A null argv0 stays null here and does not turn into an empty string.
    arguments[0] = argv0 ? argument.data() : nullptr;
    arguments[1] = nullptr;
    program_arguments = arguments;
  }
  ~ProgramArgumentsOverride() { program_arguments = saved; }
};

// Rows that fail have a null text, which must not be made into a string; the test reads it only
// when expanded is true.
struct SpecCase {
  const wchar_t *spec;
  bool expanded;
  const wchar_t *text;  // %T stands for the temporary folder without its backslash
};

// Grammar: no escapes, braces always open a token, unknown names fail.
const SpecCase kGrammarCases[] = {
    {L"plain\\text", true, L"plain\\text"},
    {L"{TEMP}", true, L"%T"},
    {L"{temp}", true, L"%T"},
    {L"{Temp}", true, L"%T"},
    {L"{TEMP}\\x", true, L"%T\\x"},
    {L"x\\{TEMP}", true, L"x\\%T"},
    {L"{}", false, nullptr},
    {L"a{}", false, nullptr},
    {L"{NOPE}", false, nullptr},
    {L"a{TEMPS}b", false, nullptr},
    {L"{TEMP", true, L""},
    {L"ab{TEMP", true, L"ab"},
    {L"ab{", true, L"ab"},
    {L"{a{TEMP}", true, L"%T"},
    {L"x}y", true, L"x}y"},
    {L"}{TEMP}}", true, L"}%T}"},
};

}  // namespace

// An unclosed token is dropped without failing: ab{TEMP gives ab. An opening brace inside a token
// starts over, so {a{TEMP} loses the a and expands {TEMP}.
TEST_CASE("directory specs expand literals and tokens") {
  const std::wstring temporary = temporary_folder_without_backslash();
  for (const SpecCase &row : kGrammarCases) {
    CAPTURE(narrow(row.spec));
    Expansion result = expand(row.spec);
    CHECK(result.expanded == row.expanded);
    if (row.expanded) CHECK(narrow(result.text) == narrow(replace_all(row.text, L"%T", temporary)));
  }
}

TEST_CASE("token names too long for the name buffer fail the expansion") {
  const std::wstring temporary = temporary_folder_without_backslash();
  CHECK_FALSE(expand(L"{" + std::wstring(1023, L'x') + L"}").expanded);
  CHECK_FALSE(expand(L"{" + std::wstring(1024, L'x') + L"}").expanded);
  // This one has no closing brace, yet it fails where the short {TEMP succeeds, so the length
  // alone is the cause.
  CHECK_FALSE(expand(L"{" + std::wstring(5000, L'x')).expanded);
  // A name that filled the buffer is dropped by the next opening brace.
  Expansion restarted = expand(L"{" + std::wstring(1023, L'x') + L"{TEMP}");
  CHECK(restarted.expanded);
  CHECK(restarted.text == temporary);
}

TEST_CASE("the target directory is a fresh name below the temporary folder") {
  clear_run_identity();
  Expansion result = expand(travek_target_directory_spec);
  REQUIRE(result.expanded);
  const std::wstring temporary = temporary_folder_without_backslash();
  const std::wstring prefix = temporary + L"\\onefile_" + std::to_wstring(GetCurrentProcessId()) + L"_";
  // After the prefix come six digits of microseconds, one underscore and eleven random characters.
  REQUIRE(result.text.size() == prefix.size() + 6 + 1 + 11);
  CHECK(result.text.compare(0, prefix.size(), prefix) == 0);
  REQUIRE_FALSE(temporary.empty());
  CHECK(temporary.back() != L'\\');  // exactly one backslash in front of onefile
  const std::wstring microseconds = result.text.substr(prefix.size(), 6);
  CHECK(microseconds.find_first_not_of(L"0123456789") == std::wstring::npos);
  CHECK(result.text[prefix.size() + 6] == L'_');
  const std::wstring random_text = result.text.substr(prefix.size() + 7);
  const std::wstring alphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  CHECK(random_text.find_first_not_of(alphabet) == std::wstring::npos);
  // Eleven characters of six bits hold 66 bits, two more than eight bytes fill. The two spare low
  // bits of the last character are zero, so its index is a multiple of 4: A (0) and E (4) pass, B
  // (1) does not.
  CHECK(alphabet.find(random_text.back()) % 4 == 0);
  clear_run_identity();
}

// {TEMP} is never empty: a temporary folder that does not fit the room left
// ends the expansion, whatever stood before it.
TEST_CASE("a temporary folder that does not fit ends the expansion") {
  const struct {
    const wchar_t *spec;
    size_t capacity;
  } rows[] = {
      {L"a\\{TEMP}", 4},
      {L"{TEMP}", 1},
      {L"\\\\{TEMP}", 3},
  };
  for (const auto &row : rows) {
    CAPTURE(narrow(row.spec));
    CHECK_FALSE(expand(row.spec, row.capacity).expanded);
  }
}

// Runs in a child because the rows set TMP, TEMP and USERPROFILE for the whole process. The
// brackets make an empty folder or a trailing backslash visible in the output.
SELF_CASE("print_temporary_folder") {
  wchar_t buffer[4096];
  bool expanded = expand_directory_spec(buffer, L"[{TEMP}]", 4096);
  printf("%d %ls", expanded ? 1 : 0, buffer);
}

// The temporary folder is the first of TMP, TEMP and USERPROFILE that is set,
// else the Windows folder, made a full path and as long as it is.
TEST_CASE("{TEMP} takes TMP, TEMP, USERPROFILE, then the Windows folder, as full paths of any length") {
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  std::wstring here = current;
  // A current directory at a drive root already ends in a backslash, which would double in the
  // expected path of the relative row.
  if (here.back() == L'\\') here.pop_back();
  wchar_t windows[MAX_PATH];
  GetWindowsDirectoryW(windows, MAX_PATH);
  // 3903 characters are far past MAX_PATH, and with the two brackets and the NUL they still fit
  // the child's 4096 units.
  const std::wstring long_folder = L"C:\\" + std::wstring(3900, L'l');
  const struct {
    // An empty value counts as not set: with TMP= the second row moves on to TEMP.
    std::vector<std::wstring> environment;
    std::wstring folder;
  } rows[] = {
      {{L"TMP=C:\\tmp_first", L"TEMP=C:\\temp_second", L"USERPROFILE=C:\\profile_third"}, L"C:\\tmp_first"},
      {{L"TMP=", L"TEMP=C:\\temp_second", L"USERPROFILE=C:\\profile_third"}, L"C:\\temp_second"},
      {{L"TMP=", L"TEMP=", L"USERPROFILE=C:\\profile_third\\"}, L"C:\\profile_third"},
      {{L"TMP=", L"TEMP=", L"USERPROFILE="}, windows},
      {{L"TMP=relative\\tmp"}, here + L"\\relative\\tmp"},
      {{L"TMP=C:\\a\\..\\b\\.\\c"}, L"C:\\b\\c"},
      {{L"TMP=" + long_folder}, long_folder},
  };
  for (const auto &row : rows) {
    CAPTURE(narrow(row.folder.substr(0, 60)));
    ProcessResult result = run_self_case("print_temporary_folder", row.environment);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_output == "1 [" + narrow(row.folder) + "]");
  }
}

TEST_CASE("a temporary folder at a drive root gives the drive letter and colon") {
  ProcessResult result = run_self_case("print_temporary_folder", {L"TMP=C:\\"});
  CHECK(result.exit_code == 0);
  CHECK(result.standard_output == "1 [C:]");
}

// {PROGRAM_BASE} drops one .exe in either case, so tool.exe.exe gives tool.exe. {PROGRAM_DIR} cuts
// at the last backslash and keeps the whole argument when there is none.
TEST_CASE("program tokens come from argv[0]") {
  const struct {
    const wchar_t *argv0;
    const wchar_t *spec;
    const wchar_t *text;
  } rows[] = {
      {L"C:\\Apps\\Tool.exe", L"{PROGRAM}", L"C:\\Apps\\Tool.exe"},
      {L"tool", L"{program}", L"tool"},
      {L"C:\\Apps\\Tool.EXE", L"{PROGRAM_BASE}", L"C:\\Apps\\Tool"},
      {L"tool.exe.exe", L"{PROGRAM_BASE}", L"tool.exe"},
      {L".exe", L"{PROGRAM_BASE}", L""},
      {L"exe", L"{PROGRAM_BASE}", L"exe"},
      {L"tool.ExE", L"[{PROGRAM_BASE}]", L"[tool]"},
      {L"tool.exe", L"{PROGRAM_DIR}", L"tool.exe"},
      {L"C:\\Apps\\Tool.exe", L"{PROGRAM_DIR}", L"C:\\Apps"},
      {L"\\\\server\\Tool.exe", L"{PROGRAM_DIR}\\x", L"\\\\server\\x"},
      {L"tool", L"x\\{PROGRAM_DIR}", L"x\\tool"},
  };
  for (const auto &row : rows) {
    CAPTURE(narrow(row.argv0));
    CAPTURE(narrow(row.spec));
    ProgramArgumentsOverride arguments(row.argv0);
    Expansion result = expand(row.spec);
    CHECK(result.expanded);
    CHECK(narrow(result.text) == narrow(row.text));
  }
}

// The launcher compiles the spec rules the packer checks with: the shared
// rows, run here on the launcher's own units.
TEST_CASE("the directory spec rules find each problem where it starts") { check_directory_spec_rows<wchar_t>(); }

TEST_CASE("every row of the token table is whole") { check_directory_spec_token_table<wchar_t>(); }

TEST_CASE("product tokens are the build's constants") {
  const std::wstring name = travek_product_name, company = travek_company_name, version = travek_product_version,
                     file_version = travek_file_version;
  Expansion result = expand(L"{COMPANY}|{PRODUCT}|{VERSION}|{FILE_VERSION}|{PRODUCT_VERSION}");
  CHECK(result.expanded);
  // {VERSION} gives the file version, not the product version. The inequalities below matter here:
  // if two constants were equal, swapped tokens would go unnoticed.
  CHECK(result.text == company + L"|" + name + L"|" + file_version + L"|" + file_version + L"|" + version);
  CHECK(version == TRAVEK_TEST_PRODUCT_VERSION);
  CHECK(company != name);
  CHECK(file_version != version);
}

namespace {
HRESULT WINAPI fail_folder_query(HWND, int, HANDLE, DWORD, LPWSTR path) {
  path[0] = L'\0';
  return E_FAIL;
}
}  // namespace

TEST_CASE("home and cache folders come from the shell's folder query") {
  const struct {
    const wchar_t *spec;
    int folder;
  } rows[] = {{L"{HOME}", CSIDL_PROFILE}, {L"{CACHE_DIR}", CSIDL_LOCAL_APPDATA}};
  for (const auto &row : rows) {
    CAPTURE(narrow(row.spec));
    wchar_t folder[MAX_PATH];
    REQUIRE(SHGetFolderPathW(nullptr, row.folder, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK);
    std::wstring expected = folder;
    while (!expected.empty() && expected.back() == L'\\') expected.pop_back();
    // The spec adds a backslash of its own, so a folder value that kept its trailing one would
    // show two.
    Expansion result = expand(std::wstring(row.spec) + L"\\");
    CHECK(result.expanded);
    CHECK(result.text == expected + L"\\");

    // The replaced call is seen by the whole process. The check after it is not a REQUIRE, so a
    // failure still reaches the line that restores the real calls.
    system_calls.get_folder_path = fail_folder_query;
    CHECK_FALSE(expand(row.spec).expanded);
    system_calls = real_system_calls();
  }
}

// With capacity N, N - 1 characters fit and N do not.
TEST_CASE("literals that find no room fail the expansion") {
  const std::wstring name = travek_product_name;
  CHECK(expand(std::wstring(7, L'a'), 8).text == std::wstring(7, L'a'));
  CHECK(expand(std::wstring(7, L'a'), 8).expanded);
  CHECK_FALSE(expand(std::wstring(8, L'a'), 8).expanded);
  // Two literals, the name and the NUL fill this capacity exactly; token_value_past_capacity below
  // has one unit less.
  Expansion exact = expand(L"ab{PRODUCT}", name.size() + 3);
  CHECK(exact.expanded);
  CHECK(exact.text == L"ab" + name);
}

// A literal without room makes the expansion return false, but a product value without room does
// not return, so this needs a child process.
SELF_CASE("token_value_past_capacity") {
  wchar_t buffer[64];
  size_t capacity = wcslen(travek_product_name) + 2;
  expand_directory_spec(buffer, L"ab{PRODUCT}", capacity);
}
SELF_CASE("program_value_past_capacity") {
  ProgramArgumentsOverride arguments(L"C:\\a long program path.exe");
  wchar_t buffer[64];
  // The value C:\a long program path needs 23 units with its NUL and gets 10, although the buffer
  // itself is larger.
  expand_directory_spec(buffer, L"{PROGRAM_BASE}", 10);
}
SELF_CASE("program_without_argv0") {
  ProgramArgumentsOverride arguments(nullptr);
  wchar_t buffer[64];
  expand_directory_spec(buffer, L"{PROGRAM}", 64);
}

// A value that does not fit, or a missing argv[0], ends the process silently.
TEST_CASE("a token value that overflows ends the process") {
  for (const char *name : {"token_value_past_capacity", "program_value_past_capacity", "program_without_argv0"}) {
    CAPTURE(name);
    ProcessResult result = run_self_case(name);
    CHECK(result.exit_code == kGuardExitCode);
    CHECK(result.standard_error.empty());
  }
}
