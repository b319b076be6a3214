// The entry name rules and the directory spec rules as the packer compiles
// them (char16_t), against the rows the Wine tests run on the launcher's side.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "tests/shared/format_rule_rows.h"

namespace {

std::string ascii(const std::u16string &units) {
  std::string text;
  for (char16_t unit : units) text += unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?';
  return text;
}

}  // namespace

// Both headers are plain constexpr code: the packer may check at compile time.
static_assert(entry_name_problem(u"..", 2) == EntryNameProblem::kEndsInDotOrBlank);
static_assert(directory_spec_problem(u"{PID}", 5) == DirectorySpecProblem::kNone);
static_assert(!directory_spec_names_kept_directory(u"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC));

TEST_CASE("the entry name rules sort names as the shared rows say") {
  for (const EntryNameRow &row : kEntryNameRows) {
    std::u16string name = rule_units<char16_t>(row.name);
    CAPTURE(ascii(name));
    CHECK(entry_name_problem(name.c_str(), name.size()) == row.problem);
  }
}

TEST_CASE("the directory spec rules find each problem where it starts") {
  for (const DirectorySpecRow &row : kDirectorySpecRows) {
    std::u16string spec = rule_units<char16_t>(row.spec, row.filler);
    CAPTURE(ascii(spec.substr(0, 80)));
    CAPTURE(spec.size());
    size_t at = 99999;
    CHECK(directory_spec_problem(spec.c_str(), spec.size(), &at) == row.problem);
    if (row.problem != DirectorySpecProblem::kNone) CHECK(at == row.at);
  }
}

TEST_CASE("a spec without {PID}, {TIME}, {TIME_US} and {RANDOM} names a kept directory") {
  for (const KeptDirectoryRow &row : kKeptDirectoryRows) {
    std::u16string spec = rule_units<char16_t>(row.spec);
    CAPTURE(ascii(spec));
    CHECK(directory_spec_names_kept_directory(spec.c_str()) == row.kept);
  }
}
