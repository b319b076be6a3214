// --exclude GLOB: shell-style patterns for what stays out of the payload. A
// pattern without a slash matches a file or folder name at any depth; one
// with a slash matches the path below APPDIR, its wildcards within one level.
// A trailing slash matches folders only. A folder that matches is left out
// with all it holds.
#pragma once

#include <string>
#include <vector>

class ExcludePatterns {
 public:
  ExcludePatterns() = default;
  explicit ExcludePatterns(std::vector<std::string> patterns);
  // The pattern as given that leaves out the item at this path below APPDIR
  // ("a/b/c", levels joined by '/'), or nullptr.
  const std::string* match(const std::string& relative, bool is_directory) const;

 private:
  struct Pattern {
    std::string given;
    std::string glob;  // without a leading "./" or "/" and the trailing slash
    bool whole_path = false;
    bool folders_only = false;
  };
  std::vector<Pattern> patterns_;
};

// Why a pattern cannot be used, or an empty string.
std::string exclude_pattern_problem(const std::string& pattern);
