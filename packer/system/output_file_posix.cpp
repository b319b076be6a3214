// The output on Linux: mkstemp beside the final name, rename into place.
#include "packer/system/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "packer/system/pack_error.h"

namespace fs = std::filesystem;

OutputFile::OutputFile(fs::path final_path) : final_path_(std::move(final_path)) {
  fs::path directory = final_path_.parent_path();
  // A bare name such as "setup.exe" has an empty parent and means the current directory.
  if (directory.empty()) directory = ".";
  if (final_path_.filename().empty()) throw PackError(final_path_, "the output needs a file name");
  // With an error code the lookups return false instead of throwing, so a directory that cannot be
  // examined counts as missing.
  std::error_code error;
  if (!fs::is_directory(directory, error)) throw PackError(final_path_, "the output's directory does not exist");
  if (fs::is_directory(final_path_, error)) throw PackError(final_path_, "the output is a directory");
  std::string hidden_name = ".";
  hidden_name += final_path_.filename().string();
  hidden_name += ".tmp-XXXXXX";
  std::string pattern = (directory / hidden_name).string();
  // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy:
  // "out/setup.exe" gives "out/.setup.exe.tmp-" and six characters. Staying in the same directory
  // lets rename() work within one file system.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file_ = mkstemp(name.data());
  if (file_ < 0) throw PackError(final_path_, "cannot create the output: " + system_error_text(errno));
  open_ = true;
  temporary_path_ = name.data();
  removal_.emplace(temporary_path_);
}

// After a commit the temporary path is empty and nothing is unlinked. removal_ is destroyed after
// this body, so the watcher's claim lasts until the file is gone.
OutputFile::~OutputFile() {
  if (open_) close(file_);
  if (!temporary_path_.empty()) unlink(temporary_path_.c_str());
}

void OutputFile::write(const void* bytes, size_t count) {
  auto* cursor = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    ssize_t written = ::write(file_, cursor, count);
    // The interruption handler is installed without SA_RESTART, so a signal can cut a write short;
    // it is simply tried again.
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
    // pwrite leaves the file position alone, so a later write() still appends; bytes_written_ does
    // not change either.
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
  // The mask can only be read by setting it, so it is put back at once. With 022, 0777 becomes
  // 0755 and 0666 becomes 0644.
  umask(mask);
  fchmod(file_, (executable ? 0777 : 0666) & ~mask);
  open_ = false;
  // The data reaches the disk before the rename, so the final name does not come to stand for
  // unsaved contents.
  if (fsync(file_) != 0 || close(file_) != 0)
    throw PackError(final_path_, "cannot write the output: " + system_error_text(errno));
  if (rename(temporary_path_.c_str(), final_path_.c_str()) != 0)
    throw PackError(final_path_, "cannot rename the output into place: " + system_error_text(errno));
  // Only after the rename: until then a failure leaves the path set, and the destructor unlinks
  // the temporary file.
  temporary_path_.clear();
  removal_.reset();
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, rather than
// write to its target.
WrittenFile::WrittenFile(const fs::path& path)
    : path_(path), file_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)) {
  if (file_ < 0) throw PackError(path, "cannot create the file: " + system_error_text(errno));
  open_ = true;
}

WrittenFile::~WrittenFile() {
  if (open_) ::close(file_);
}

void WrittenFile::write(std::span<const uint8_t> bytes) {
  const uint8_t* cursor = bytes.data();
  size_t count = bytes.size();
  while (count > 0) {
    ssize_t written = ::write(file_, cursor, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw PackError(path_, "cannot write the file: " + system_error_text(errno));
    cursor += written;
    count -= static_cast<size_t>(written);
  }
}

void WrittenFile::close() {
  // Cleared first, so that the destructor does not close the descriptor again if this throws.
  open_ = false;
  if (::close(file_) != 0) throw PackError(path_, "cannot write the file: " + system_error_text(errno));
}
