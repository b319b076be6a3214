/*
 * Decides whether a path below the application folder matches an exclude pattern. The constructor
 * normalises each pattern once, and match() tries them in the order given;
 * exclude_pattern_problem() applies the same trimming to find patterns with nothing left.
 */
#include "exclude_patterns.h"

#include <fnmatch.h>

namespace {

std::string without_leading(std::string glob) {
  while (glob.starts_with("./")) glob.erase(0, 2);
  while (glob.starts_with("/")) glob.erase(0, 1);
  return glob;
}

}  // namespace

std::string exclude_pattern_problem(const std::string& pattern) {
  std::string glob = without_leading(pattern);
  while (glob.ends_with("/")) glob.pop_back();
  // "/" and "./" both trim down to nothing.
  if (glob.empty()) return "--exclude needs a pattern that names something below APPDIR, not \"" + pattern + "\"";
  return {};
}

ExcludePatterns::ExcludePatterns(std::vector<std::string> patterns) {
  for (auto& given : patterns) {
    Pattern pattern;
    pattern.glob = without_leading(given);
    while (pattern.glob.ends_with("/")) pattern.glob.pop_back(), pattern.folders_only = true;
    // Must follow the trimming: "bin/" becomes "bin", which matches at any depth, while "lib/bin"
    // is compared with the whole path.
    pattern.whole_path = pattern.glob.find('/') != std::string::npos;
    pattern.given = std::move(given);
    patterns_.push_back(std::move(pattern));
  }
}

const std::string* ExcludePatterns::match(const std::string& relative, bool is_directory) const {
  size_t slash = relative.rfind('/');
  std::string level = slash == std::string::npos ? relative : relative.substr(slash + 1);
  for (const Pattern& pattern : patterns_) {
    if (pattern.folders_only && !is_directory) continue;
    bool hit = pattern.whole_path ? fnmatch(pattern.glob.c_str(), relative.c_str(), FNM_PATHNAME) == 0
                                  : fnmatch(pattern.glob.c_str(), level.c_str(), 0) == 0;
    if (hit) return &pattern.given;
  }
  return nullptr;
}
