// The packer's failures, one policy throughout: where a failure is found it
// is thrown as a PackError naming the file and the problem; run_packer()
// catches it once, prints it as one line and exits with 1 (2 for a
// RefusedInput). A room that does
// not know the file (pe::FormatError) throws its own type, which the caller
// that knows the file turns into a PackError; a command line that cannot be
// used is a UsageError (exit 2, with the usage hint). std::optional answers
// only "not applicable" (not a PE image, no such section, a name that is not
// UTF-8), and a function named *_problem says why a value would not do, or
// nothing, for callers that word the failure themselves.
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

// What a start of the launcher would refuse (a DLL it could not load), found
// when packing: exit 2, as for a command line that cannot be used.
class RefusedInput : public PackError {
 public:
  using PackError::PackError;
};

// strerror for an errno value, for messages about the C library's calls.
std::string system_error_text(int error_number);
