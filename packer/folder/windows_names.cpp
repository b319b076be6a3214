/*
 * Turns the verdicts of the shared entry name rules into texts for messages. A whole entry name is
 * split at its backslashes and each level goes through the single-level check until one fails.
 */
#include "packer/folder/windows_names.h"

#include "format/entry_name_rules.h"

std::string windows_level_name_problem(std::u16string_view level) {
  char16_t offending = 0;
  switch (entry_level_problem(level.data(), level.size(), &offending)) {
    case EntryNameProblem::kNone:
      return {};
    case EntryNameProblem::kEmptyLevel:
      return "an empty name level";
    case EntryNameProblem::kControlCharacter:
      return "a control character in a name";
    case EntryNameProblem::kReservedCharacter:
      return std::string("the character '") + static_cast<char>(offending) + "' in a name";
    case EntryNameProblem::kEndsInDotOrBlank:
      return "a name ending in a dot or a blank";
    case EntryNameProblem::kReservedDeviceName:
      return "a reserved device name";
  }
  return "an invalid name";
}

std::string entry_name_problem_text(std::u16string_view name) {
  // The last level has no backslash behind it and ends the loop. Two backslashes in a row, or one
  // at the end, produce an empty level that is checked like the others.
  for (size_t start = 0;;) {
    size_t end = name.find(u'\\', start);
    std::string problem =
        windows_level_name_problem(name.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (!problem.empty() || end == std::u16string_view::npos) return problem;
    start = end + 1;
  }
}
