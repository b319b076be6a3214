// extract: a launcher's or an attached-data file's entries unpacked into a
// new folder, by the name rules the launcher keeps.
#pragma once

#include <cstdint>
#include <filesystem>

struct ExtractionSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Makes `folder` (it must not exist) and writes every entry below it. On a
// failure, and on Ctrl+C, the folder goes again with all it holds; throws
// the PackError that names the fault.
ExtractionSummary extract_attached_data(const std::filesystem::path& file, const std::filesystem::path& folder);
