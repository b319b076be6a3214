#include <doctest/doctest.h>

#include <string.h>

#include <string>

#include "base/environment.h"
#include "base/run_state.h"
#include "format/directory_spec_rules.h"
#include "paths/directory_spec.h"
#include "paths/run_folder_pattern.h"
#include "tests/target/support/self_case.h"

namespace {

bool qualifies(const wchar_t *spec) {
  static wchar_t program[] = L"C:\\apps\\app.exe";
  static wchar_t *arguments[] = {program, nullptr};
  program_arguments = arguments;
  program_argument_count = 1;
  wchar_t pattern[kRunFolderPatternUnits];
  return build_run_folder_pattern(spec, pattern);
}

bool matches(const wchar_t *spec, const std::wstring &name) {
  wchar_t pattern[kRunFolderPatternUnits];
  REQUIRE(build_run_folder_pattern(spec, pattern));
  return run_folder_name_matches(pattern, name.c_str());
}

}  // namespace

// Rule: a spec names its runs' folders side by side when every run-identity
// token is in its last level and nothing there can reach another level.
TEST_CASE("which specs let later runs collect their runs' folders") {
  struct Row {
    const wchar_t *spec;
    bool qualifies;
  };
  const Row rows[] = {
      {L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", true},
      {L"{TEMP}\\{PRODUCT}-{TIME}", true},
      {L"{CACHE_DIR}\\app\\run_{RANDOM}", true},
      {L"{TEMP}/run_{PID}", true},
      {L"run_{PID}", true},
      {L"{TEMP}\\{PID}\\data", false},               // the identity is not in the last level
      {L"{TEMP}\\{PID}\\run_{RANDOM}", false},       // nor all of it
      {L"{TEMP}\\{PRODUCT}", false},                 // no identity: a kept folder
      {L"{TEMP}\\run_{PID}_{TEMP}", false},          // a value with separators
      {L"{TEMP}\\run_{PROGRAM_BASE}_{PID}", false},  // the program's path
      {L"{TEMP}\\run_{PID", false},                  // malformed
      {L"{TEMP}\\run_{NOPE}_{PID}", false},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.spec));
    CHECK(qualifies(row.spec) == row.qualifies);
  }
}

// Rule: each token stands for the values a run makes for it, literals for
// themselves.
TEST_CASE("a run folder's name matches its spec's last level and nothing else") {
  const wchar_t *standard = L"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}";
  struct Row {
    const wchar_t *spec;
    std::wstring name;
    bool matches;
  };
  const Row rows[] = {
      {standard, L"onefile_1234_000042_IQHFT9HQGrI", true},
      {standard, L"onefile_7_999999_-_-_-_-_-_-", true},
      {standard, L"onefile_1234_00042_IQHFT9HQGrI", false},  // five digits of microseconds
      {standard, L"onefile_1234_000042_IQHFT9HQGr", false},  // ten random characters
      {standard, L"onefile_1234_000042_IQHFT9HQGrI.x", false},
      {standard, L"onefile__000042_IQHFT9HQGrI", false},  // no process id
      {standard, L"Onefile_1234_000042_IQHFT9HQGrI", false},
      {standard, L"onefile_1234_000042_IQHFT9HQ.rI", false},
      {L"{TEMP}\\r{PID}{TIME_US}", L"r12345678", true},  // digits shared out between tokens
      {L"{TEMP}\\r{TIME}", L"r-133000000000000000", true},
      {L"{TEMP}\\r{TIME}", L"r", false},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.name));
    CHECK(matches(row.spec, row.name) == row.matches);
  }
}

// Rule: a run-identity token's shape in the table holds every value the
// launcher makes for it, and no more (the collection of ended runs relies on it).
TEST_CASE("each run-identity token's folder matches the value a run makes for it") {
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.kind != directory_spec_rules::TokenKind::kRunIdentity) continue;
    CAPTURE(token.name);
    set_environment_value(token.variable, nullptr);
    const std::wstring name(token.name, token.name + strlen(token.name));
    wchar_t value[256];
    REQUIRE(expand_directory_spec(value, (L"{" + name + L"}").c_str(), 256));
    const std::wstring spec = L"{TEMP}\\run_{" + name + L"}_end";
    CHECK(matches(spec.c_str(), L"run_" + std::wstring(value) + L"_end"));
    CHECK_FALSE(matches(spec.c_str(), L"run_" + std::wstring(value) + L"!_end"));
    CHECK_FALSE(matches(spec.c_str(), L"run__end"));
    set_environment_value(token.variable, nullptr);
  }
}
