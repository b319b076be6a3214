#include <doctest/doctest.h>

#include <string>

#include "base/platform.h"
#include "base/system_calls.h"
#include "paths/path_normalization.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

// The final path that the stand-in for GetFinalPathNameByHandleW reports; an
// empty one makes it fail.
std::wstring reported_final_path;

DWORD WINAPI report_final_path(HANDLE, LPWSTR path, DWORD size, DWORD) {
  if (reported_final_path.empty()) return 0;
  if (reported_final_path.size() >= size) return static_cast<DWORD>(reported_final_path.size() + 1);
  wcscpy(path, reported_final_path.c_str());
  return static_cast<DWORD>(reported_final_path.size());
}

GetFinalPathNameByHandleWFunction find_reporting_function() { return report_final_path; }
GetFinalPathNameByHandleWFunction find_no_function() { return nullptr; }

struct FinalPathOverride {
  explicit FinalPathOverride(GetFinalPathNameByHandleWFunction (*find)(), const std::wstring &final_path = L"") {
    system_calls.find_final_path_function = find;
    reported_final_path = final_path;
  }
  ~FinalPathOverride() { system_calls = real_system_calls(); }
};

std::wstring apply(void (*operation)(wchar_t *, size_t), const std::wstring &path, size_t capacity = 4096) {
  std::wstring buffer(capacity, L'\0');
  wcscpy(buffer.data(), path.c_str());
  operation(buffer.data(), capacity);
  return buffer.c_str();
}

std::wstring final_path_by_system(const std::wstring &path) { return apply(resolve_final_path, path); }
std::wstring normalized(const std::wstring &path) { return apply(normalize_executable_path, path); }

std::wstring directory_part(const std::wstring &path) { return path.substr(0, path.rfind(L'\\')); }

std::wstring unix_name(const std::wstring &path) {
  std::wstring name = unix_path_of(path);
  REQUIRE(!name.empty());
  return name;
}

// A program file below a long directory name in the temporary folder.
struct ProgramFile {
  std::wstring directory, path;
  ProgramFile() {
    wchar_t temporary[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temporary);
    directory = std::wstring(temporary) + L"Travek Normalization Directory";
    CreateDirectoryW(directory.c_str(), nullptr);
    path = directory + L"\\Mixed Case Program.exe";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  ~ProgramFile() {
    DeleteFileW(path.c_str());
    RemoveDirectoryW(directory.c_str());
  }
};

}  // namespace

// The long-path prefix goes from drive-letter and UNC final paths only.
TEST_CASE("final paths lose the long-path prefix") {
  const struct {
    const wchar_t *final_path;
    const wchar_t *result;
  } rows[] = {
      {L"\\\\?\\C:\\a\\b.exe", L"C:\\a\\b.exe"},
      {L"\\\\?\\UNC\\server\\share\\b.exe", L"\\\\server\\share\\b.exe"},
      {L"\\\\?\\Volume{0123}\\b.exe", L"\\\\?\\Volume{0123}\\b.exe"},
      {L"\\\\?\\C", L"\\\\?\\C"},
      {L"\\\\?\\unc\\server\\b.exe", L"\\\\?\\unc\\server\\b.exe"},
      {L"C:\\a\\b.exe", L"C:\\a\\b.exe"},
  };
  const std::wstring existing = own_executable_path();
  for (const auto &row : rows) {
    CAPTURE(narrow(row.final_path));
    FinalPathOverride final_path(find_reporting_function, row.final_path);
    CHECK(narrow(final_path_by_system(existing)) == narrow(row.result));
  }
}

// Without a final path the prefix steps still apply to the path as given.
TEST_CASE("a system without a final path keeps the path as given") {
  const std::wstring existing = own_executable_path();
  for (auto find : {find_no_function, find_reporting_function}) {
    FinalPathOverride final_path(find);  // the reporting one fails here
    CHECK(final_path_by_system(L"\\\\?\\" + existing) == existing);
    CHECK(final_path_by_system(existing) == existing);
  }
}

SELF_CASE("final_path_past_capacity") {
  const std::wstring existing = own_executable_path();
  FinalPathOverride final_path(find_reporting_function, existing + L"\\longer");
  apply(resolve_final_path, existing, existing.size() + 1);
}

TEST_CASE("a final path that does not fit ends the process") {
  ProcessResult result = run_self_case("final_path_past_capacity");
  CHECK(result.exit_code == kGuardExitCode);
  CHECK(result.standard_error.empty());
}

TEST_CASE("paths that cannot be opened or shortened stay as they are") {
  for (const wchar_t *path : {L"C:\\no such directory\\b.exe", L"\\\\?\\C:\\no such directory\\b.exe"}) {
    CHECK(final_path_by_system(path) == path);
    CHECK(normalized(path) == path);
  }
  // No backslash: the whole path is the directory part; a first-unit
  // backslash leaves an empty directory part in front of the component.
  for (const wchar_t *path : {L"no-such-program.exe", L"\\no-such-program.exe", L"\\"}) {
    CAPTURE(narrow(path));
    CHECK(apply(shorten_directory_part, path) == path);
  }
}

TEST_CASE("every name of one executable normalizes to one path") {
  ProgramFile program;
  const std::wstring expected = normalized(program.path);
  // The last component keeps its long name; the directory part is short.
  CHECK(expected.substr(expected.rfind(L'\\')) == L"\\Mixed Case Program.exe");
  CHECK(directory_part(expected).find(L'~') != std::wstring::npos);
  CHECK(directory_part(expected).find(L"Travek Normalization Directory") == std::wstring::npos);
  CHECK(normalized(expected) == expected);

  std::wstring upper = program.path, lower = program.path;
  for (wchar_t &unit : upper) unit = towupper(unit);
  for (wchar_t &unit : lower) unit = towlower(unit);
  wchar_t short_directory[MAX_PATH];
  REQUIRE(GetShortPathNameW(program.directory.c_str(), short_directory, MAX_PATH) != 0);

  // Linux symbolic links: one next to the file, named through C:, and one in
  // /tmp, named through Z:, which maps the Linux root.
  const std::wstring link = program.directory + L"\\Program Link.exe";
  const std::wstring root_link = L"/tmp/travek-program-link-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  for (const std::wstring &unix_link : {unix_name(link), root_link}) {
    ProcessResult made = run_process(L"", L"/bin/ln -s \"" + unix_name(program.path) + L"\" \"" + unix_link + L"\"");
    REQUIRE(made.exit_code == 0);
  }
  std::wstring link_through_root = L"Z:" + root_link;
  for (wchar_t &unit : link_through_root) {
    if (unit == L'/') unit = L'\\';
  }

  for (const std::wstring &name : {upper, lower, std::wstring(short_directory) + L"\\Mixed Case Program.exe",
                                   L"\\\\?\\" + program.path, link, link_through_root}) {
    CAPTURE(narrow(name));
    CHECK(narrow(normalized(name)) == narrow(expected));
  }
  // Wine's DeleteFileW leaves Linux links in place; the Linux side removes them.
  run_process(L"", L"/bin/rm -f \"" + unix_name(link) + L"\" \"" + root_link + L"\"");
}
