/*
 * Wraps POSIX file calls and turns their failures into PackError. An OutputFile collects its bytes
 * in a temporary file, through write(), write_at() or append_file(), until commit() renames it;
 * without a commit the destructor deletes it. MappedFile gives a read-only view of a whole file
 * for as long as the object lives.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack_error.h"

namespace fs = std::filesystem;

std::string system_error_text(int error_number) { return std::strerror(error_number); }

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
  // The temporary sits in the final directory because rename() cannot cross file systems.
  std::string pattern = (directory / hidden_name).string();
  // mkstemp() overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) throw PackError(final_path_, "cannot create the output: " + system_error_text(errno));
  temporary_path_ = name.data();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  // commit() clears the path, so a finished output is not touched here.
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
}

void OutputFile::write(const void* bytes, size_t count) {
  auto* cursor = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    // One call may write only part of the bytes; the loop goes on from where it stopped and
    // retries after a signal.
    ssize_t written = ::write(fd_, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
    cursor += written;
    count -= static_cast<size_t>(written);
    bytes_written_ += static_cast<uint64_t>(written);
  }
}

// Overwrites bytes at a given place. pwrite() leaves the file position alone and bytes_written_ is
// not changed, so later write() calls still append.
void OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  const uint8_t* cursor = bytes.data();
  size_t count = bytes.size();
  while (count > 0) {
    ssize_t written = ::pwrite(fd_, cursor, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
    cursor += written;
    offset += static_cast<uint64_t>(written);
    count -= static_cast<size_t>(written);
  }
}

uint64_t ByteSink::append_file(const fs::path& source) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw PackError(source, "cannot open: " + system_error_text(errno));
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t copied = 0;
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may change errno, so it is saved first.
      int saved = errno;
      close(in);
      throw PackError(source, "cannot read: " + system_error_text(saved));
    }
    if (got == 0) break;
    try {
      write(buffer.data(), static_cast<size_t>(got));
    } catch (...) {
      // The descriptor has no owner that would close it when write() throws.
      close(in);
      throw;
    }
    copied += static_cast<uint64_t>(got);
  }
  close(in);
  return copied;
}

void OutputFile::commit(bool executable) {
  // The usual permissions; the temporary was made 0600.
  mode_t mask = umask(0);
  // umask() can be read only by setting it, so the old mask goes straight back. With mask 022 an
  // executable gets 0755 and other files 0644.
  umask(mask);
  fchmod(fd_, (executable ? 0777 : 0666) & ~mask);
  // The data is flushed before the rename, so that the final name doesn't appear ahead of its
  // contents.
  if (fsync(fd_) != 0 || close(fd_) != 0) {
    fd_ = -1;
    throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
  }
  fd_ = -1;
  if (rename(temporary_path_.c_str(), final_path_.c_str()) != 0)
    throw PackError(final_path_, "cannot rename the output into place: " + system_error_text(errno));
  temporary_path_.clear();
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
  // mmap() refuses a length of zero; an empty file keeps a null pointer and gives an empty span.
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
