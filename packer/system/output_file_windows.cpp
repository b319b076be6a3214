// The output on Windows: a fresh name beside the final one, moved into place.
// Until commit the temporary file is marked for deletion, so that the system
// removes it when the handle closes, however the process ends (Ctrl+C, a
// kill); the interruption watcher cannot delete a file another thread holds
// open without FILE_SHARE_DELETE.
#include "packer/system/output_file.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "packer/system/pack_error.h"
#include "packer/system/windows_paths.h"

namespace fs = std::filesystem;

OutputFile::OutputFile(fs::path final_path) : final_path_(std::move(final_path)) {
  fs::path directory = final_path_.parent_path();
  if (directory.empty()) directory = ".";
  if (final_path_.filename().empty()) throw PackError(final_path_, "the output needs a file name");
  // The same checks as on Linux, made before anything is created, so a refused path leaves no file
  // behind.
  if (file_info(directory).kind != FileKind::directory)
    throw PackError(final_path_, "the output's directory does not exist");
  if (file_info(final_path_).kind == FileKind::directory) throw PackError(final_path_, "the output is a directory");
  // A fresh name beside the final one; CREATE_NEW never takes an existing file.
  static unsigned attempt = GetTickCount();
  // Each try raises the counter and so changes the name; the mask keeps six hex digits, as in
  // ".setup.exe.tmp-0a1b2c". The suffix takes 11 characters and a terminator, within the 16
  // reserved.
  for (int tries = 0; tries < 100; ++tries) {
    wchar_t suffix[16];
    std::swprintf(suffix, 16, L".tmp-%06x", (GetCurrentProcessId() * 7919u + attempt++) & 0xFFFFFF);
    fs::path candidate = directory / (L"." + final_path_.filename().wstring() + suffix);
    // DELETE access is what allows the deletion mark to be set through this handle, and later
    // taken back by commit().
    file_ = CreateFileW(system_path(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ != INVALID_HANDLE_VALUE) {
      open_ = true;
      FILE_DISPOSITION_INFO delete_on_close{TRUE};
      // If the mark cannot be set, the file is closed and deleted here, since the destructor does
      // not run for a constructor that throws. The error code is saved first because the clean-up
      // calls may overwrite it.
      if (!SetFileInformationByHandle(file_, FileDispositionInfo, &delete_on_close, sizeof delete_on_close)) {
        DWORD code = GetLastError();
        CloseHandle(file_);
        open_ = false;
        DeleteFileW(system_path(candidate).c_str());
        fail_with_windows_error(final_path_, "cannot create the output", code);
      }
      temporary_path_ = candidate;
      removal_.emplace(temporary_path_);
      return;
    }
    DWORD code = GetLastError();
    // Only a name already taken is worth another try; any other error, such as a denied access,
    // would meet the next name too.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
      fail_with_windows_error(final_path_, "cannot create the output", code);
  }
  throw PackError(final_path_, "cannot create the output: no free temporary name beside it");
}

// Without commit, closing the handle already deletes the marked file. The delete by name matters
// once commit() has taken the mark back and then failed; after a successful commit the path is
// empty.
OutputFile::~OutputFile() {
  if (open_) CloseHandle(file_);
  if (!temporary_path_.empty()) DeleteFileW(system_path(temporary_path_).c_str());
}

void OutputFile::write(const void* bytes, size_t count) {
  auto* cursor = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count, so a larger buffer goes out in pieces of at most 1 GiB; a
    // plain cast would turn 4 GiB into 0.
    DWORD asked = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    if (!WriteFile(file_, cursor, asked, &written, nullptr) || written == 0)
      fail_with_windows_error(final_path_, "cannot write the output", GetLastError());
    cursor += written;
    count -= written;
    bytes_written_ += written;
  }
}

void OutputFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    // The 64-bit position is split in two: 0x100000010 gives Offset 0x10 and OffsetHigh 1. Adding
    // done moves each further piece past the bytes already written.
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD written = 0;
    DWORD asked = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file_, bytes.data() + done, asked, &written, &at) || written == 0)
      fail_with_windows_error(final_path_, "cannot write the output", GetLastError());
    done += written;
  }
}

// The order matters: the deletion mark goes before the handle closes, or closing would delete the
// finished file, and the data is flushed before the move gives it its final name. The executable
// flag has no use here.
void OutputFile::commit(bool) {
  // The file is kept from here on; dropped now, the destructor removes it.
  FILE_DISPOSITION_INFO keep{FALSE};
  // A failure here leaves open_ set, so the destructor still closes the handle.
  if (!SetFileInformationByHandle(file_, FileDispositionInfo, &keep, sizeof keep))
    fail_with_windows_error(final_path_, "cannot write the output", GetLastError());
  open_ = false;
  BOOL flushed = FlushFileBuffers(file_);
  // Read before CloseHandle, which may replace the error code; it is used only when the flush
  // failed.
  DWORD code = GetLastError();
  CloseHandle(file_);
  if (!flushed) fail_with_windows_error(final_path_, "cannot write the output", code);
  // An earlier output of that name is replaced, and the call returns only once the move is on
  // disk. On failure temporary_path_ is still set, so the destructor deletes the temporary file.
  if (!MoveFileExW(system_path(temporary_path_).c_str(), system_path(final_path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail_with_windows_error(final_path_, "cannot rename the output into place", GetLastError());
  temporary_path_.clear();
  removal_.reset();
}

// CREATE_ALWAYS empties an existing file of that name. Unlike OutputFile, nothing is marked for
// deletion or registered with the watcher here.
WrittenFile::WrittenFile(const fs::path& path)
    : path_(path),
      file_(CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr)) {
  if (file_ == INVALID_HANDLE_VALUE) fail_with_windows_error(path, "cannot create the file", GetLastError());
  open_ = true;
}

WrittenFile::~WrittenFile() {
  if (open_) CloseHandle(file_);
}

void WrittenFile::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    DWORD asked = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file_, bytes.data() + done, asked, &written, nullptr) || written == 0)
      fail_with_windows_error(path_, "cannot write the file", GetLastError());
    done += written;
  }
}

void WrittenFile::close() {
  // Cleared before the call, so a failed close is not repeated by the destructor.
  open_ = false;
  if (!CloseHandle(file_)) fail_with_windows_error(path_, "cannot write the file", GetLastError());
}
