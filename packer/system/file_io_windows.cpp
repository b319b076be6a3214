// Files and folders on Windows: wide Win32 calls on \\?\ paths, so names of
// any characters and paths of any length reach the file system unchanged.
#include <windows.h>

#include <io.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"
#include "packer/system/windows_paths.h"

namespace fs = std::filesystem;

namespace {

// wchar_t has 16 bits on Windows, so the units copy one for one and even unpaired surrogates pass
// unchanged.
std::wstring wide(std::u16string_view units) { return std::wstring(units.begin(), units.end()); }
std::u16string units_of(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

std::string windows_error_text(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the text, which is why LocalFree has to release it. Ignoring inserts
  // leaves placeholders such as %1 alone, as no arguments are supplied for them.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);  // 0 on failure
  std::string message = length ? utf16_to_utf8(units_of(std::wstring_view(text, length))) : "";
  if (text) LocalFree(text);
  // Strips the line end and full stop that system messages carry, so the code can follow: "Access
  // is denied (5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return (message.empty() ? "system error" : message) + " (" + std::to_string(code) + ")";
}

}  // namespace

// Takes the error code as an argument so that callers can fetch it before clean-up calls that may
// overwrite it.
[[noreturn]] void fail_with_windows_error(const fs::path& path, const std::string& what, unsigned long code) {
  throw PackError(path, what + ": " + windows_error_text(code));
}

std::wstring system_path(const fs::path& path) {
  std::wstring given = path.wstring();
  for (wchar_t& c : given)
    if (c == L'/') c = L'\\';
  // A path already in this form gets only its slashes turned; it must be absolute and free of ".."
  // as given.
  if (given.starts_with(L"\\\\?\\")) return given;
  if (given.empty()) given = L".";
  std::vector<wchar_t> full(32768);
  DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(),
                                  nullptr);  // units without NUL, 0 on failure
  // When the path cannot be made absolute it goes on without the prefix, and the call that uses it
  // reports the error.
  if (length == 0 || length >= full.size()) return given;
  std::wstring absolute(full.data(), length);
  // \\server\share\a becomes \\?\UNC\server\share\a, while C:\a becomes \\?\C:\a.
  if (absolute.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

namespace {

// Symbolic links and junctions; other reparse points (cloud placeholders,
// deduplicated files) are ordinary files and folders to their readers. No
// real tag is 0: Wine reports its links that way.
bool is_link_tag(DWORD tag) {
  constexpr DWORD kLinuxSymbolicLink = 0xA000001D;  // IO_REPARSE_TAG_LX_SYMLINK
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == kLinuxSymbolicLink || tag == 0;
}

FileInfo info_from_find_data(const WIN32_FIND_DATAW& found) {
  // The link test comes before the folder test because a junction has the directory attribute as
  // well. dwReserved0 holds a tag only when the reparse attribute is set.
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(found.dwReserved0))
    return {FileKind::symbolic_link, 0};
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {FileKind::directory, 0};
  if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return {FileKind::other, 0};
  // The high half is widened before the shift: high 1 and low 0 make 4294967296 bytes.
  return {FileKind::regular, static_cast<uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow};
}

}  // namespace

std::string system_error_text(int error_number) { return std::strerror(error_number); }

std::string path_text(const fs::path& path) { return utf16_to_utf8(units_of(path.wstring())); }

fs::path path_from_text(std::string_view text) {
  // Text that is not valid UTF-8 falls back to one unit for each char instead of failing.
  return fs::path(wide(utf8_to_utf16(text).value_or(units_of(std::wstring(text.begin(), text.end())))));
}

std::optional<std::u16string> name_units(const fs::path& name) { return units_of(name.wstring()); }

static bool is_missing(DWORD code) {
  // An invalid name counts as missing, since no file can bear it.
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME;
}

FileInfo file_info(const fs::path& path, bool follow_link) {
  // These attributes describe a link itself, not its target, which is why following one takes the
  // extra step below.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(system_path(path).c_str(), GetFileExInfoStandard, &data)) {
    DWORD code = GetLastError();
    if (is_missing(code)) return {FileKind::missing, 0};
    fail_with_windows_error(path, "cannot examine", code);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && follow_link) {
    // What the link leads to, through a handle on the target.
    HANDLE target = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      // A dangling link ends here and is reported as missing, as on Linux.
      if (is_missing(code)) return {FileKind::missing, 0};
      fail_with_windows_error(path, "cannot examine", code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL known = GetFileInformationByHandle(target, &info);
    // Read before CloseHandle, which may replace the error code.
    DWORD code = GetLastError();
    CloseHandle(target);
    if (!known) fail_with_windows_error(path, "cannot examine", code);
    // The flag is cleared so that the tag search below is skipped; that search looks at the
    // original path and would report the link again.
    data.dwFileAttributes = info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
  }
  WIN32_FIND_DATAW found{};
  // Copied into the search structure so that this function and list_folder share one
  // classification.
  found.dwFileAttributes = data.dwFileAttributes;
  found.nFileSizeHigh = data.nFileSizeHigh;
  found.nFileSizeLow = data.nFileSizeLow;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The reparse tag, which only a directory search reports.
    HANDLE search =
        FindFirstFileExW(system_path(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) fail_with_windows_error(path, "cannot examine", GetLastError());
    FindClose(search);
  }
  return info_from_find_data(found);
}

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((system_path(folder) + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return entries;  // the top of an empty drive
    fail_with_windows_error(folder, "cannot read the directory", code);
  }
  do {
    std::wstring name = found.cFileName;
    // continue jumps to the loop condition, so FindNextFileW still moves on to the next entry.
    if (name == L"." || name == L"..") continue;
    // The search result already holds attributes, size and tag, so no entry needs a second query.
    entries.push_back({folder / name, info_from_find_data(found)});
  } while (FindNextFileW(search, &found));
  // FindNextFileW returns FALSE both at the end and on failure. Only the error code tells them
  // apart, and it must be read before FindClose.
  DWORD code = GetLastError();
  FindClose(search);
  if (code != ERROR_NO_MORE_FILES) fail_with_windows_error(folder, "cannot read the directory", code);
  return entries;
}

namespace {

// A handle on what the path names, through links, for its attributes only.
HANDLE open_for_attributes(const fs::path& path, DWORD extra_flags = 0) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened. Sharing everything keeps this
  // handle from getting in the way of other users of the file.
  return CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr);
}

// A path the system gave back, as a user would write it: without \\?\.
fs::path shown_path(std::wstring given) {
  // The UNC form is tested first because it also starts with \\?\. Its eight characters give way
  // to \\, so \\?\UNC\server\share is shown as \\server\share.
  if (given.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + given.substr(8));
  if (given.starts_with(L"\\\\?\\")) return fs::path(given.substr(4));
  return fs::path(given);
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  HANDLE file = open_for_attributes(path);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return std::nullopt;
  // The index comes in two 32-bit halves; with the volume's serial number it tells whether two
  // paths lead to the same file.
  return FileIdentity{info.dwVolumeSerialNumber, static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

ResolvedPath resolve_path(const fs::path& path) {
  HANDLE file = open_for_attributes(path);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // The system gives up with this code when links lead round in a circle.
    if (code == ERROR_CANT_RESOLVE_FILENAME) return {ResolvedPath::Outcome::loop, {}, ""};
    if (is_missing(code)) return {ResolvedPath::Outcome::missing, {}, ""};
    return {ResolvedPath::Outcome::failed, {}, windows_error_text(code)};
  }
  std::vector<wchar_t> name(32768);
  DWORD length = GetFinalPathNameByHandleW(
      file, name.data(), static_cast<DWORD>(name.size()),
      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);  // units without NUL; size needed when cut, 0 on failure
  DWORD code = GetLastError();
  CloseHandle(file);
  // A length that reaches the buffer size means the name was cut, so it is treated as a failure
  // and not used.
  if (length == 0 || length >= name.size()) return {ResolvedPath::Outcome::failed, {}, windows_error_text(code)};
  return {ResolvedPath::Outcome::resolved, shown_path(std::wstring(name.data(), length)), ""};
}

std::optional<std::string> link_text(const fs::path& link) {
  // Opens the link itself; without this flag the handle would lead to the target, whose data says
  // nothing about the link.
  HANDLE file = open_for_attributes(link, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  BOOL read = DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                              &got, nullptr);  // got: the bytes of reparse data stored, FALSE when it did not fit
  CloseHandle(file);
  // Tag, length and reserved field take 4 + 2 + 2 bytes, so fewer than 8 cannot even hold the
  // header.
  if (!read || got < 8) return std::nullopt;
  // The reparse data: tag, length, reserved, then the tag's own fields.
  auto u16 = [&](size_t at) { return static_cast<size_t>(u16_at(data, at)); };
  DWORD tag = u32_at(data, 0);
  size_t names_at;  // the path buffer, after the four name offsets and lengths (and a symbolic link's flags)
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    // Eight header bytes, eight for the offsets and lengths and four for the flags; a junction has
    // no flags and starts its names at 16.
    names_at = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names_at = 16;
  } else if (tag == 0xA000001D && got > 12) {  // IO_REPARSE_TAG_LX_SYMLINK: a version, then the UTF-8 target
    return std::string(reinterpret_cast<const char*>(data.data()) + 12, got - 12);
  } else {
    return std::nullopt;
  }
  // Since names_at is at least 16, this also covers the four fields read below, the last of which
  // ends at byte 16.
  if (got < names_at) return std::nullopt;
  // Offsets count in bytes from the path buffer. A symbolic link with print offset 0 and length 6
  // has its three units in bytes 20 to 25.
  size_t print_at = names_at + u16(12), print_length = u16(14);
  size_t substitute_at = names_at + u16(8), substitute_length = u16(10);
  size_t at = print_length ? print_at : substitute_at, length = print_length ? print_length : substitute_length;
  // The offsets and lengths come from the link's data, so the end is checked before anything is
  // copied.
  if (at + length > got) return std::nullopt;
  // Lengths are in bytes; halving gives units and drops an odd last byte. memcpy is used because
  // the name need not be aligned for char16_t.
  std::u16string units(length / 2, u'\0');
  std::memcpy(units.data(), data.data() + at, length / 2 * 2);
  return utf16_to_utf8(units);
}

void remove_quietly(const fs::path& path) noexcept {
  std::wstring name = system_path(path);
  // DeleteFileW refuses folders, and links to folders, so those fall to RemoveDirectoryW. It
  // removes such a link without touching its target and refuses a folder that is not empty.
  if (!DeleteFileW(name.c_str())) RemoveDirectoryW(name.c_str());
}

void create_new_folder(const fs::path& path) {
  // Creating the folder is itself the existence test, so nothing can slip in between a check and
  // the creation.
  if (CreateDirectoryW(system_path(path).c_str(), nullptr)) return;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) throw PackError(path, "already exists (extract makes a new folder)");
  fail_with_windows_error(path, "cannot make the folder", code);
}

void create_folder(const fs::path& path) {
  if (CreateDirectoryW(system_path(path).c_str(), nullptr)) return;
  // Taken before GetFileAttributesW, which may replace it.
  DWORD code = GetLastError();
  DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  // Masking both bits and comparing with the directory bit alone accepts a plain folder and
  // refuses a junction or folder link.
  if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_DIRECTORY)
    return;
  fail_with_windows_error(path, "cannot make the folder", code);
}

void remove_tree_quietly(const fs::path& path) noexcept {
  // list_folder and the path handling can throw, and an exception leaving a noexcept function
  // would end the process.
  try {
    // The listing is complete and its search handle closed before the first deletion, so removing
    // entries does not disturb it. Only the kind directory is entered, which keeps links from
    // being followed.
    for (const FolderEntry& entry : list_folder(path)) {
      if (entry.info.kind == FileKind::directory)
        remove_tree_quietly(entry.path);
      else
        remove_quietly(entry.path);  // a link as itself
    }
  } catch (...) {
  }
  // Fails without effect when something inside could not be removed.
  RemoveDirectoryW(system_path(path).c_str());
}

// Leaving out FILE_SHARE_WRITE means no one can open the file for writing while it is being read,
// and opening fails if a writer already has it. Renaming and deleting stay possible.
InputFile::InputFile(const fs::path& path)
    : path_(path),
      file_(CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)) {
  if (file_ == INVALID_HANDLE_VALUE) fail_with_windows_error(path, "cannot open", GetLastError());
}

InputFile::~InputFile() { CloseHandle(file_); }

size_t InputFile::read(void* buffer, size_t count) {
  DWORD got = 0;
  // ReadFile counts in 32 bits: a count of exactly 4 GiB would be cut to 0 and look like the end
  // of the file. With the 1 GiB cap, callers must accept fewer bytes than they asked for.
  DWORD asked = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
  if (!ReadFile(file_, buffer, asked, &got, nullptr)) fail_with_windows_error(path_, "cannot read", GetLastError());
  return got;
}

MappedFile::MappedFile(const fs::path& path) {
  HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_with_windows_error(path, "cannot open", GetLastError());
  LARGE_INTEGER size{};
  // Pipes and consoles fail the disk test. If the attributes cannot be read, the error value has
  // all bits set, including the directory bit, so that case is refused too.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) ||
      (GetFileAttributesW(system_path(path).c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(file);
    throw PackError(path, "not a regular file");
  }
  size_ = static_cast<size_t>(size.QuadPart);
  // An empty file cannot be mapped; data_ stays null and bytes() gives an empty span.
  if (size_ > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // Saved at each step because the CloseHandle calls may replace the code before it is reported.
    DWORD code = GetLastError();
    if (mapping) {
      data_ = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
      code = GetLastError();
      CloseHandle(mapping);  // the view keeps the mapping alive
    }
    if (!data_) {
      // The destructor does not run after a throw from the constructor, so the handle is closed
      // here.
      CloseHandle(file);
      fail_with_windows_error(path, "cannot map", code);
    }
  }
  // The view also keeps the file open, so this handle is no longer needed.
  CloseHandle(file);
}

MappedFile::~MappedFile() {
  if (data_) UnmapViewOfFile(data_);
}

fs::path own_executable_path() {
  std::vector<wchar_t> name(32768);
  DWORD length =
      GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));  // units without NUL; size when cut
  // A path that was cut returns the full buffer size, so it counts as a failure like 0.
  if (length == 0 || length >= name.size())
    fail_with_windows_error("travek-pack.exe", "cannot find the packer's own executable", GetLastError());
  return fs::path(std::wstring(name.data(), length));
}

bool standard_error_is_terminal() { return _isatty(_fileno(stderr)); }

void clear_rest_of_standard_error_line() {
  // Pending text must reach the console first, or the cursor position read below would be out of
  // date.
  std::fflush(stderr);
  HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  // The query fails when standard error is not a console, so redirected output gets no stray
  // characters.
  if (!GetConsoleScreenBufferInfo(console, &screen) || screen.dwCursorPosition.X >= screen.dwSize.X) return;
  DWORD written = 0;  // the cells blanked; the cursor stays where it is
  // With 120 columns and the cursor at column 45, 75 cells are blanked, up to the edge of the
  // buffer.
  FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(screen.dwSize.X - screen.dwCursorPosition.X),
                              screen.dwCursorPosition, &written);
}
