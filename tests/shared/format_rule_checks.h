// The checks of the shared rule rows, one definition for both sides: the
// Wine tests run them on wchar_t as the launcher compiles the rules, the host
// tests on char16_t as the packer does.
#pragma once

#include <doctest/doctest.h>

#include <string>

#include "tests/shared/format_rule_rows.h"

// Printable ASCII as it stands, anything else as "?", for the failure report.
template <typename Unit>
std::string rule_text(const std::basic_string<Unit> &units) {
  std::string text;
  for (Unit unit : units) text += unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?';
  return text;
}

template <typename Unit>
void check_entry_name_rows() {
  for (const EntryNameRow &row : kEntryNameRows) {
    std::basic_string<Unit> name = rule_units<Unit>(row.name);
    CAPTURE(rule_text(name));
    CHECK(entry_name_problem(name.c_str(), name.size()) == row.problem);
  }
}

template <typename Unit>
void check_directory_spec_rows() {
  for (const DirectorySpecRow &row : kDirectorySpecRows) {
    std::basic_string<Unit> spec = rule_units<Unit>(row.spec, row.filler);
    CAPTURE(rule_text(spec.substr(0, 80)));
    CAPTURE(spec.size());
    size_t at = 99999;
    CHECK(directory_spec_problem(spec.c_str(), spec.size(), &at) == row.problem);
    if (row.problem != DirectorySpecProblem::kNone) CHECK(at == row.at);
  }
}

template <typename Unit>
void check_kept_directory_rows() {
  for (const KeptDirectoryRow &row : kKeptDirectoryRows) {
    std::basic_string<Unit> spec = rule_units<Unit>(row.spec);
    CAPTURE(rule_text(spec));
    CHECK(directory_spec_names_kept_directory(spec.c_str()) == row.kept);
  }
}

// Rule: each row of the token table is whole. A name the lookup can meet (upper
// case, digits, "_") and no other row's name or id; a run-identity value has a
// counted shape and a variable that carries it to the child, and no other
// value has either; only a folder stands before any run; each token passes
// the spec rules with a level below it, and alone unless it stands before any
// run; it makes a spec fresh exactly when it is a run-identity token.
template <typename Unit>
void check_directory_spec_token_table() {
  using directory_spec_rules::TokenKind;
  using directory_spec_rules::ValueUnits;
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    std::string name = token.name;
    CAPTURE(name);
    CHECK(!name.empty());
    CHECK(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos);
    std::basic_string<Unit> units(name.begin(), name.end());
    CHECK(directory_spec_rules::find_token(units.c_str(), units.size()) == &token);
    CHECK(&directory_spec_rules::token_of(token.id) == &token);
    bool run_identity = token.kind == TokenKind::kRunIdentity;
    CHECK((token.variable != nullptr) == run_identity);
    CHECK((token.shape.units != ValueUnits::kItsValue) == run_identity);
    if (run_identity) CHECK((token.shape.fewest >= 1 && token.shape.fewest <= token.shape.most));
    CHECK(token.help[0] != '\0');

    CHECK((!token.stands_before_run || token.kind == TokenKind::kFolder));
    std::basic_string<Unit> alone = static_cast<Unit>('{') + units + static_cast<Unit>('}');
    CHECK(directory_spec_problem(alone.c_str(), alone.size()) ==
          (token.stands_before_run ? DirectorySpecProblem::kBaseFolderAlone : DirectorySpecProblem::kNone));
    std::basic_string<Unit> below = alone + rule_units<Unit>(u"\\x");
    CHECK(directory_spec_problem(below.c_str(), below.size()) == DirectorySpecProblem::kNone);
    std::basic_string<Unit> lower = rule_units<Unit>(u"{TEMP}\\{");
    for (char unit : name) lower += static_cast<Unit>(unit >= 'A' && unit <= 'Z' ? unit + 32 : unit);
    lower += static_cast<Unit>('}');
    CHECK(directory_spec_names_kept_directory(lower.c_str()) == !run_identity);
  }
}
