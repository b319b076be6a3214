// The packer's one failure type: a message naming the file and the rule it
// broke. main() prints it as one line and exits non-zero.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

class PackError : public std::runtime_error {
 public:
  explicit PackError(const std::string& message) : std::runtime_error(message) {}
  PackError(const std::filesystem::path& file, const std::string& problem)
      : std::runtime_error(file.string() + ": " + problem) {}
};

// strerror for the current errno, for messages about system calls.
std::string system_error_text(int error_number);
