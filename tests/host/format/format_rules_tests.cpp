// The entry name rules and the directory spec rules as the packer compiles
// them (char16_t), against the rows the Wine tests run on the launcher's side.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include "tests/shared/format_rule_checks.h"

// Both headers are plain constexpr code: the packer may check at compile time.
static_assert(entry_name_problem(u"..", 2) == EntryNameProblem::kEndsInDotOrBlank);
static_assert(directory_spec_problem(u"{PID}", 5) == DirectorySpecProblem::kNone);
static_assert(!directory_spec_names_kept_directory(u"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC));

TEST_CASE("the entry name rules sort names as the shared rows say") { check_entry_name_rows<char16_t>(); }

TEST_CASE("the directory spec rules find each problem where it starts") { check_directory_spec_rows<char16_t>(); }

TEST_CASE("a spec without {PID}, {TIME}, {TIME_US} and {RANDOM} names a kept directory") {
  check_kept_directory_rows<char16_t>();
}

TEST_CASE("every row of the token table is whole") { check_directory_spec_token_table<char16_t>(); }
