// The packer's one failure type: a message naming the file and the rule it
// broke. main() prints it as one line and exits non-zero.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "packer/system/path_text.h"

class PackError : public std::runtime_error {
 public:
  explicit PackError(const std::string& message) : std::runtime_error(message) {}
  PackError(const std::filesystem::path& file, const std::string& problem)
      : std::runtime_error(path_text(file) + ": " + problem) {}
};

// strerror for an errno value, for messages about the C library's calls.
std::string system_error_text(int error_number);
