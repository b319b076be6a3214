#include "tests/target/payload/fixtures.h"

#include "tests/target/support/self_case.h"

#include <windows.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_targetCBlockSize
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

// Emits the low bytes first and drops whatever lies above the requested count, which must not
// exceed 8: 0x0102 in 2 bytes gives 02 01.
void append_little_endian(std::string &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// Each entry is its name in 16-bit units, a zero unit, an 8-byte data size and the data. Name "a"
// with data "xy" takes 2 + 2 + 8 + 2 = 14 bytes.
std::string entry_stream(const std::vector<PayloadEntry> &entries, bool terminated) {
  std::string stream;
  for (const PayloadEntry &entry : entries) {
    for (wchar_t unit : entry.name) append_little_endian(stream, static_cast<uint16_t>(unit), 2);
    append_little_endian(stream, 0, 2);
    append_little_endian(stream, entry.data.size(), 8);
    stream += entry.data;
  }
  // A lone zero unit reads as an entry with an empty name, which marks the end. Leaving it out
  // gives a stream that just stops after the last entry.
  if (terminated) append_little_endian(stream, 0, 2);
  return stream;
}

// Repeatable: the same count and seed give the same bytes. The unsigned arithmetic wraps by
// definition, and the output skips the low 16 bits of the state because they repeat soonest.
std::string pattern_bytes(size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>((state >> 16) ^ i ^ (i >> 8));
  }
  return bytes;
}

std::string compress_frame(const std::string &content, FrameOptions options) {
  ZSTD_CCtx *context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  // Zero leaves the library's own choice in place, here and for the block size below.
  if (options.window_log != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log);
  if (options.target_block_bytes != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_targetCBlockSize, static_cast<int>(options.target_block_bytes));
  }
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  size_t size = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  // Freed before the error check so that the throw cannot leak the context.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// Writes the frame by hand so that the caller fixes the window and block sizes exactly. window_log
// must be at least 10, and block_bytes must be above zero or the loop would not advance.
std::string raw_block_frame(const std::string &content, int window_log, size_t block_bytes) {
  std::string frame = "\x28\xB5\x2F\xFD";
  frame.push_back('\0');  // no content size, no checksum, no dictionary
  // The exponent sits in the upper five bits and the fraction stays zero: a window_log of 20 gives
  // 10 << 3 = 80.
  frame.push_back(static_cast<char>((window_log - 10) << 3));
  size_t offset = 0;
  // Runs at least once, so empty content still gets a final block of size zero.
  do {
    size_t size = std::min(block_bytes, content.size() - offset);
    bool last = offset + size == content.size();
    // Bit 0 marks the last block, bits 1 and 2 stay zero for the raw type, and the size follows: a
    // last block of 5 bytes is 41.
    append_little_endian(frame, (size << 3) | (last ? 1 : 0), 3);  // raw block
    frame.append(content, offset, size);
    offset += size;
  } while (offset < content.size());
  return frame;
}

std::string skippable_frame(const std::string &content) {
  std::string frame = "\x50\x2A\x4D\x18";
  append_little_endian(frame, content.size(), 4);
  return frame + content;
}

std::string attached_data(const std::string &compressed) {
  std::string data = "KAY" + compressed;
  data.push_back('\0');
  // The 4 counts the three letters and the zero byte but not this length field: 10 compressed
  // bytes store 14 in a 22-byte result.
  append_little_endian(data, 4 + compressed.size(), 8);
  return data;
}

std::map<std::wstring, std::string> expected_files(const std::vector<PayloadEntry> &entries) {
  std::map<std::wstring, std::string> files;
  // For a repeated name the later entry wins.
  for (const PayloadEntry &entry : entries) files[entry.name] = entry.data;
  return files;
}

namespace {

// Long names pass only with the \\?\ prefix when the program is not long-path aware.
std::wstring extended(const std::wstring &path) { return L"\\\\?\\" + path; }

// A file that cannot be read fails the test rather than passing for empty.
std::string read_listed_file(const std::wstring &path) {
  std::string data;
  if (!read_whole_file(path, &data)) throw std::runtime_error("cannot read " + narrow(path));
  return data;
}

void collect_files(const std::wstring &directory, const std::wstring &prefix,
                   std::map<std::wstring, std::string> &files, std::set<std::wstring> *directories = nullptr) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (directories != nullptr) directories->insert(prefix + name);
      collect_files(directory + L"\\" + name, prefix + name + L"\\", files, directories);
    } else {
      files[prefix + name] = read_listed_file(directory + L"\\" + name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::map<std::wstring, std::string> files_below(const std::wstring &directory) {
  std::map<std::wstring, std::string> files;
  collect_files(directory, L"", files);
  return files;
}

std::set<std::wstring> directories_below(const std::wstring &directory) {
  std::map<std::wstring, std::string> files;
  std::set<std::wstring> directories;
  collect_files(directory, L"", files, &directories);
  return directories;
}

std::wstring name_of_length(size_t count) {
  std::wstring name;
  while (name.size() < count) {
    if (!name.empty()) name += L'\\';
    // Splits the name into parts of at most 200 characters, below the usual 255 limit for one
    // component. Separators count towards the total: 450 becomes 200 + 1 + 200 + 1 + 48.
    name += std::wstring(std::min<size_t>(200, count - name.size()), L'n');
  }
  return name;
}

std::wstring scratch_path(const wchar_t *label) {
  static int counter = 0;
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);  // returns the length with the final backslash
  // The process id separates concurrent runs and the counter separates calls within one run.
  // Nothing is created on disk here.
  return std::wstring(temp) + L"travek_payload_" + label + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(++counter);
}

void make_file(const std::wstring &path, const std::string &data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Binary mode keeps each newline byte from being written as a carriage return and newline.
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << data;
}

bool is_directory(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // The failure value has all bits set, so without the first test a missing path would count as a
  // directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring environment_value(const wchar_t *name) {
  wchar_t value[32768];
  DWORD length = GetEnvironmentVariableW(name, value, 32768);  // 0: not set; the size or more: did not fit
  return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value, length);
}

std::vector<std::string> output_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still kept, while a final newline adds no empty line:
    // "a\r\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}
