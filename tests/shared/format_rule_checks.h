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
