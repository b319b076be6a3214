// The application folder as a list of payload entries: every regular file
// below it, the main DLL first, the rest sorted by name, each name checked
// against what Windows and the launcher accept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct PayloadFile {
  std::filesystem::path source;  // on this machine
  std::u16string name;           // in the entry stream: levels joined by backslashes
  uint64_t size = 0;
};

std::vector<PayloadFile> collect_payload_files(const std::filesystem::path& app_dir,
                                               const std::string& main_relative);

// The number of bytes the entry stream of these files takes.
uint64_t entry_stream_size(const std::vector<PayloadFile>& files);
