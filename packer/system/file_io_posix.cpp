// Files and folders on Linux: file descriptors and mmap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::string path_text(const fs::path& path) { return path.string(); }
fs::path path_from_text(std::string_view text) { return fs::path(text); }
// A name that utf8_to_utf16 cannot convert comes back as nothing, so callers must handle that
// case.
std::optional<std::u16string> name_units(const fs::path& name) { return utf8_to_utf16(name.string()); }

FileInfo file_info(const fs::path& path, bool follow_link) {
  struct stat info {};
  if ((follow_link ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
    // ENOTDIR counts as missing too: "a/b" names nothing when "a" is a regular file. Other errors,
    // such as a denied permission, throw so that they are not taken for absence.
    if (errno == ENOENT || errno == ENOTDIR) return {FileKind::missing, 0};
    throw PackError(path, "cannot examine: " + system_error_text(errno));
  }
  if (S_ISREG(info.st_mode)) return {FileKind::regular, static_cast<uint64_t>(info.st_size)};
  if (S_ISDIR(info.st_mode)) return {FileKind::directory, 0};
  if (S_ISLNK(info.st_mode)) return {FileKind::symbolic_link, 0};
  return {FileKind::other, 0};
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // increment reports a failure through error, which ends the loop; the throw below then discards
  // the partial list.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back({it->path(), {}});
  if (error) throw PackError(folder, "cannot read the directory: " + error.message());
  // Links are not followed here, so they are listed as symbolic_link. An entry deleted since the
  // listing gets the kind missing.
  for (FolderEntry& entry : entries) entry.info = file_info(entry.path);
  return entries;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link and its target share one identity, and a dangling link has none.
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

ResolvedPath resolve_path(const fs::path& path) {
  std::error_code error;
  // canonical needs every part of the path to exist, so a dangling link ends up as missing.
  fs::path resolved = fs::canonical(path, error);
  if (!error) return {ResolvedPath::Outcome::resolved, resolved, ""};
  if (error == std::errc::too_many_symbolic_link_levels) return {ResolvedPath::Outcome::loop, {}, ""};
  if (error == std::errc::no_such_file_or_directory) return {ResolvedPath::Outcome::missing, {}, ""};
  return {ResolvedPath::Outcome::failed, {}, error.message()};
}

std::optional<std::string> link_text(const fs::path& link) {
  std::error_code error;
  fs::path text = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  // The target is not looked up: it may be relative to the link's folder or name nothing.
  return text.string();
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void create_new_folder(const fs::path& path) {
  // mkdir itself is the existence test, which leaves no gap between checking and creating. The
  // process's umask narrows the 0777.
  if (mkdir(path.c_str(), 0777) == 0) return;
  if (errno == EEXIST) throw PackError(path, "already exists (extract makes a new folder)");
  throw PackError(path, "cannot make the folder: " + system_error_text(errno));
}

void create_folder(const fs::path& path) {
  if (mkdir(path.c_str(), 0777) == 0) return;
  // Saved before lstat, which may overwrite errno.
  int error = errno;
  struct stat info {};
  // lstat rather than stat, so a symbolic link to a folder is refused even though a folder lies
  // behind it.
  if (error == EEXIST && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw PackError(path, "cannot make the folder: " + system_error_text(error));
}

void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);  // removes a symbolic link, never what it names
}

InputFile::InputFile(const fs::path& path) : path_(path), file_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  // The destructor does not run when the constructor throws, so close never gets the negative
  // descriptor.
  if (file_ < 0) throw PackError(path, "cannot open: " + system_error_text(errno));
}

InputFile::~InputFile() { close(file_); }

size_t InputFile::read(void* buffer, size_t count) {
  for (;;) {
    // One call may deliver less than count before the end of the file, so a caller wanting more
    // has to call again. A read interrupted by a signal is retried.
    ssize_t got = ::read(file_, buffer, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw PackError(path_, "cannot read: " + system_error_text(errno));
  }
}

MappedFile::MappedFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError(path, "cannot open: " + system_error_text(errno));
  struct stat info {};
  // Asking the open descriptor, not the path, makes sure the file examined is the one mapped.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw PackError(path, "not a regular file");
  }
  size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of 0. An empty file therefore keeps data_ null, bytes() gives an empty
  // span and the destructor has nothing to unmap.
  if (size_ > 0) {
    void* mapping = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      int saved = errno;
      close(fd);
      throw PackError(path, "cannot map: " + system_error_text(saved));
    }
    data_ = static_cast<const uint8_t*>(mapping);
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

fs::path own_executable_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw PackError("/proc/self/exe", "cannot find the packer's own executable: " + error.message());
  return self;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO); }

// ESC [ K erases from the cursor to the end of the line. The bytes go wherever stderr leads, so
// this makes sense only on a terminal.
void clear_rest_of_standard_error_line() { std::fputs("\x1b[K", stderr); }
