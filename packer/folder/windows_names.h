// The rules a payload entry's name must keep so that the launcher can create
// it on Windows: UTF-8 on this side, UTF-16 in the entry stream, each level a
// valid Windows file name.
#pragma once

#include <string>
#include <string_view>

// Why a level (one file or directory name) cannot be a Windows file name, or
// an empty string when it can.
std::string windows_level_name_problem(std::u16string_view level);
// The first level problem of a whole entry name, levels split at backslashes.
std::string entry_name_problem_text(std::u16string_view name);

// The form two names share when Windows would take them for the same file:
// windows_names_posix.cpp and windows_names_windows.cpp each map the letter
// case as Windows does.
std::u16string fold_letter_case(std::u16string_view name);
