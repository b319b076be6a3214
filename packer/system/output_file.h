// The packer's output, the same on Linux and Windows: written under a
// temporary name and renamed into place when complete. output_file_posix.cpp
// and output_file_windows.cpp hold the two systems' forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "packer/system/file_io.h"
#include "packer/system/interruption.h"

// Where bytes go, one after the other: the output file, or a part of it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(const void* bytes, size_t count) = 0;
  void write(std::span<const uint8_t> bytes) { write(bytes.data(), bytes.size()); }
  // Copies a whole file in; returns its length.
  uint64_t append_file(const std::filesystem::path& source);
  // The file the bytes end up in, for messages.
  virtual const std::filesystem::path& final_path() const = 0;
};

// Written under a temporary name next to the final one and renamed into place
// by commit(); dropped without commit (an error on the way), it is deleted.
class OutputFile : public ByteSink {
 public:
  explicit OutputFile(std::filesystem::path final_path);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  using ByteSink::write;
  void write(const void* bytes, size_t count) override;
  // Overwrites bytes already written, at their offset from the start.
  void write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // On Linux an executable gets the execute bits the umask allows.
  void commit(bool executable = false);
  uint64_t bytes_written() const { return bytes_written_; }
  const std::filesystem::path& final_path() const override { return final_path_; }

 private:
  std::filesystem::path final_path_;
  std::filesystem::path temporary_path_;
  std::optional<RemovedWhenInterrupted> removal_;
  NativeFile file_;
  bool open_ = false;
  uint64_t bytes_written_ = 0;
};

// A file written from its start, under its own name, replacing a file of
// that name (extract's entries); the caller removes it on a failure.
class WrittenFile {
 public:
  explicit WrittenFile(const std::filesystem::path& path);
  ~WrittenFile();
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;
  void write(std::span<const uint8_t> bytes);
  void close();

 private:
  std::filesystem::path path_;
  NativeFile file_;
  bool open_ = false;
};
