// Running the toolchain's programs: found on PATH, started without a shell,
// their output captured for the error line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The full path of a program: as given when it holds a slash, else the first
// executable of that name on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

ProcessResult run_process(const std::vector<std::string>& arguments, const std::filesystem::path& directory);
