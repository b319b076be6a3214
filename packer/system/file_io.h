// Files and folders as the packer reads them, the same on Linux and Windows:
// inputs read in order, read-only mappings and the entries of a folder.
// file_io_posix.cpp and file_io_windows.cpp hold the two systems' forms; on
// Windows every path goes to the system in its \\?\ form, so no length limit
// applies. The output is in output_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packer/system/path_text.h"

#ifdef _WIN32
using NativeFile = void*;  // a HANDLE
#else
using NativeFile = int;  // a file descriptor
#endif

enum class FileKind { missing, regular, directory, symbolic_link, other };

struct FileInfo {
  FileKind kind = FileKind::missing;
  uint64_t size = 0;  // of a regular file
};

// What the path names; a final symbolic link is followed only when asked.
FileInfo file_info(const std::filesystem::path& path, bool follow_link = false);

struct FolderEntry {
  std::filesystem::path path;
  FileInfo info;
};

// The entries of a folder, in no particular order.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// A file's identity on this machine, to know a folder or the output again
// whatever path leads to it: device and inode on Linux, volume serial number
// and file index on Windows.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// Of what the path names, through symbolic links; nothing when that cannot
// be reached.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Where a path leads once every symbolic link on the way is followed.
struct ResolvedPath {
  enum class Outcome { resolved, loop, missing, failed };
  Outcome outcome = Outcome::failed;
  std::filesystem::path path;  // when resolved: absolute, with no link on the way
  std::string problem;         // when failed: the system's words
};
ResolvedPath resolve_path(const std::filesystem::path& path);

// What a symbolic link holds, as it was written; nothing when the system
// does not say.
std::optional<std::string> link_text(const std::filesystem::path& link);

// Deletes the one entry the path names, a file or an empty folder, and never
// what a folder holds; a failure passes without a word. For the last clean-up
// of a process that is ending, whose only leftovers are its temporary files.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Makes a folder that must not exist yet; throws PackError naming it when it
// exists or cannot be made.
void create_new_folder(const std::filesystem::path& path);
// Makes a folder in one that exists; one that exists already will do.
void create_folder(const std::filesystem::path& path);
// Deletes a folder with all it holds; a link inside is removed as itself,
// never followed. A failure passes without a word.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Up to count bytes; 0 only at the end of the file.
  size_t read(void* buffer, size_t count);

 private:
  std::filesystem::path path_;
  NativeFile file_;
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

// The packer's own executable, to find the toolkit beside it.
std::filesystem::path own_executable_path();
bool standard_error_is_terminal();
// Blanks what a longer earlier line left on the terminal's line, behind
// what has been written to it: an escape sequence on Linux, the console's own
// calls on Windows (a console that takes no escape sequences shows them).
void clear_rest_of_standard_error_line();
