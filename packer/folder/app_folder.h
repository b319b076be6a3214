// The application folder as a list of payload entries: every regular file
// below it that is not left out, the main DLL first, the rest sorted by
// name, each name checked against what Windows and the launcher accept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PayloadFile {
  std::filesystem::path source;  // on this machine
  std::u16string name;           // in the entry stream: levels joined by backslashes
  uint64_t size = 0;
};

struct FolderOptions {
  std::vector<std::string> excludes;            // --exclude GLOB
  bool follow_outside = false;                  // --follow-outside
  std::optional<std::filesystem::path> output;  // the file being written, left out when inside
};

// Symbolic links are followed to what they name. A loop, a link to nothing
// and (without follow_outside) a link that leaves APPDIR are errors. Empty
// folders cannot travel in the entry stream: they are named in one warning.
// An empty main_relative names no main DLL: the files are only sorted.
std::vector<PayloadFile> collect_payload_files(const std::filesystem::path& app_dir, const std::string& main_relative,
                                               const FolderOptions& options);

// The number of bytes the entry stream of these files takes.
uint64_t entry_stream_size(const std::vector<PayloadFile>& files);
