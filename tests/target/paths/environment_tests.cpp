/*
 * Checks that environment values written through set_environment_value come back from
 * get_environment_value, and compares them with what Win32 itself reports. Names at the length
 * limit run as self cases in another process, because the guard ends whichever process uses them.
 * The tests share one process environment, so each removes what it set.
 */
#include <doctest/doctest.h>

#include <windows.h>
#include <stdlib.h>

#include <string>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "tests/target/support/self_case.h"

namespace {

// The returned buffer is the caller's to free, so its text is copied out first; null becomes a
// marker that checks can compare.
std::wstring read_value(const char *name) {
  wchar_t *value = get_environment_value(name);
  if (value == nullptr) return L"<not set>";
  std::wstring copy = value;
  free(value);
  return copy;
}

const std::string kName39(39, 'N');
const std::string kName40(40, 'N');

}  // namespace

TEST_CASE("environment values round-trip through the process environment") {
  set_environment_value("TRAVEK_TEST_VALUE", L"some value");
  CHECK(read_value("TRAVEK_TEST_VALUE") == L"some value");
  wchar_t seen[64];
  CHECK(GetEnvironmentVariableW(L"TRAVEK_TEST_VALUE", seen, 64) == 10);

  // Missing, empty and removed all read as not set.
  set_environment_value("TRAVEK_TEST_VALUE", L"");
  CHECK(read_value("TRAVEK_TEST_VALUE") == L"<not set>");
  set_environment_value("TRAVEK_TEST_VALUE", L"again");
  set_environment_value("TRAVEK_TEST_VALUE", nullptr);
  CHECK(read_value("TRAVEK_TEST_VALUE") == L"<not set>");
  CHECK(GetEnvironmentVariableW(L"TRAVEK_TEST_VALUE", seen, 64) == 0);
  CHECK(read_value("TRAVEK_TEST_NEVER_SET") == L"<not set>");
}

TEST_CASE("a name of 39 characters works") {
  set_environment_value(kName39.c_str(), L"long name");
  CHECK(read_value(kName39.c_str()) == L"long name");
  set_environment_value(kName39.c_str(), nullptr);
}

// The value as the process environment holds it (Wine keeps at most 32,766
// units of a value; Windows keeps all 32,767).
std::wstring stored_value(const std::wstring &name) {
  std::wstring found = L"<not stored>";
  wchar_t *block = GetEnvironmentStringsW();
  // The block is a run of null-terminated entries closed by an empty one, hence the step of length
  // plus one. Comparing the = as well keeps a longer name with the same beginning from matching.
  for (const wchar_t *entry = block; *entry; entry += wcslen(entry) + 1) {
    if (_wcsnicmp(entry, (name + L"=").c_str(), name.size() + 1) == 0) found = entry + name.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return found;
}

TEST_CASE("the longest value the system allows is returned whole") {
  std::wstring longest(kEnvironmentValueUnits - 1, L'v');
  // A first unit unlike the rest exposes a value that lost its front, which a run of equal units
  // would hide.
  longest[0] = L'a';
  set_environment_value("TRAVEK_TEST_LONGEST", longest.c_str());
  const std::wstring stored = stored_value(L"TRAVEK_TEST_LONGEST");
  CHECK(stored.size() >= kEnvironmentValueUnits - 2);
  CHECK(longest.compare(0, stored.size(), stored) == 0);
  CHECK(read_value("TRAVEK_TEST_LONGEST") == stored);
  set_environment_value("TRAVEK_TEST_LONGEST", nullptr);
}

SELF_CASE("get_with_name_of_40") { get_environment_value(kName40.c_str()); }
SELF_CASE("set_with_name_of_40") { set_environment_value(kName40.c_str(), L"x"); }

TEST_CASE("a name of 40 characters ends the process") {
  for (const char *name : {"get_with_name_of_40", "set_with_name_of_40"}) {
    CAPTURE(name);
    ProcessResult result = run_self_case(name);
    CHECK(result.exit_code == kGuardExitCode);
    CHECK(result.standard_error.empty());
  }
}
