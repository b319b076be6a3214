// Files the packer writes and reads: an output that appears under its final
// name only when complete, a scratch directory that is always removed, and
// read-only mappings for inspecting attached data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "interruption.h"

// Written under a temporary name next to the final one and renamed into place
// by commit(); dropped without commit (an error on the way), it is deleted.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path final_path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* bytes, size_t count);
  void write(std::span<const uint8_t> bytes) { write(bytes.data(), bytes.size()); }
  // Copies a whole file into the output.
  void append_file(const std::filesystem::path& source);
  // An executable gets the execute bits the umask allows.
  void commit(bool executable = false);
  uint64_t bytes_written() const { return bytes_written_; }
  const std::filesystem::path& final_path() const { return final_path_; }

 private:
  std::filesystem::path final_path_;
  std::filesystem::path temporary_path_;
  std::optional<RemovedWhenInterrupted> removal_;
  int fd_ = -1;
  uint64_t bytes_written_ = 0;
};

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.
class WorkDirectory {
 public:
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<RemovedWhenInterrupted> removal_;
};

class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

void write_text_file(const std::filesystem::path& path, const std::string& text);
std::string read_text_file(const std::filesystem::path& path);
