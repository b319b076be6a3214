// Files and folders on Linux: file descriptors, mmap and mkstemp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::string path_text(const fs::path& path) { return path.string(); }
fs::path path_from_text(std::string_view text) { return fs::path(text); }
std::optional<std::u16string> name_units(const fs::path& name) { return utf8_to_utf16(name.string()); }

FileInfo file_info(const fs::path& path, bool follow_link) {
  struct stat info {};
  if ((follow_link ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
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
  for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back({it->path(), {}});
  if (error) throw PackError(folder, "cannot read the directory: " + error.message());
  for (FolderEntry& entry : entries) entry.info = file_info(entry.path);
  return entries;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

ResolvedPath resolve_path(const fs::path& path) {
  std::error_code error;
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
  return text.string();
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

InputFile::InputFile(const fs::path& path) : path_(path), file_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (file_ < 0) throw PackError(path, "cannot open: " + system_error_text(errno));
}

InputFile::~InputFile() { close(file_); }

size_t InputFile::read(void* buffer, size_t count) {
  for (;;) {
    ssize_t got = ::read(file_, buffer, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw PackError(path_, "cannot read: " + system_error_text(errno));
  }
}

OutputFile::OutputFile(fs::path final_path) : final_path_(std::move(final_path)) {
  fs::path directory = final_path_.parent_path();
  if (directory.empty()) directory = ".";
  if (final_path_.filename().empty()) throw PackError(final_path_, "the output needs a file name");
  std::error_code error;
  if (!fs::is_directory(directory, error))
    throw PackError(final_path_, "the output's directory does not exist");
  if (fs::is_directory(final_path_, error)) throw PackError(final_path_, "the output is a directory");
  std::string hidden_name = ".";
  hidden_name += final_path_.filename().string();
  hidden_name += ".tmp-XXXXXX";
  std::string pattern = (directory / hidden_name).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file_ = mkstemp(name.data());
  if (file_ < 0) throw PackError(final_path_, "cannot create the output: " + system_error_text(errno));
  open_ = true;
  temporary_path_ = name.data();
  removal_.emplace(temporary_path_);
}

OutputFile::~OutputFile() {
  if (open_) close(file_);
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
}

void OutputFile::write(const void* bytes, size_t count) {
  auto* cursor = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    ssize_t written = ::write(file_, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
    cursor += written;
    count -= static_cast<size_t>(written);
    bytes_written_ += static_cast<uint64_t>(written);
  }
}

void OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint8_t* cursor = bytes.data();
  size_t count = bytes.size();
  while (count > 0) {
    ssize_t written = ::pwrite(file_, cursor, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
    cursor += written;
    offset += static_cast<uint64_t>(written);
    count -= static_cast<size_t>(written);
  }
}

void OutputFile::commit(bool executable) {
  // The usual permissions; the temporary was made 0600.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(file_, (executable ? 0777 : 0666) & ~mask);
  open_ = false;
  if (fsync(file_) != 0 || close(file_) != 0)
    throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
  if (rename(temporary_path_.c_str(), final_path_.c_str()) != 0)
    throw PackError(final_path_, "cannot rename the output into place: " + system_error_text(errno));
  temporary_path_.clear();
  removal_.reset();
}

MappedFile::MappedFile(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PackError(path, "cannot open: " + system_error_text(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    throw PackError(path, "not a regular file");
  }
  size_ = static_cast<size_t>(info.st_size);
  if (size_ > 0) {
    void* mapping = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      int saved = errno;
      close(fd);
      throw PackError(path, "cannot map: " + system_error_text(saved));
    }
    data_ = static_cast<const uint8_t*>(mapping);
  }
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
