// The bound for unpacking: the least a Windows program must do to turn the
// same attached data into the same files. It maps the file, decodes the frame
// with the same libzstd through one output buffer, writes each entry with
// CreateFileW/WriteFile straight from that buffer and makes each directory
// once. Its files are made new (CREATE_NEW), as the cheapest way to make a
// file in a fresh folder; only a name seen before is replaced. It prints the time from its own creation to the last
// file closed, in FILETIME counts (100 ns). usage: bound_unpack ATTACHED_FILE TARGET_DIR
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <zstd.h>

#include <string>
#include <unordered_set>

namespace {

unsigned long long as_count(FILETIME time) {
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

void make_parents(const std::wstring &path, std::unordered_set<std::wstring> &made) {
  for (size_t cut = path.find(L'\\', 3); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
    std::wstring level = path.substr(0, cut);
    if (made.insert(level).second) CreateDirectoryW(level.c_str(), nullptr);
  }
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const unsigned char *data = static_cast<const unsigned char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (!data) return 2;
  std::wstring target = argv[2];
  std::unordered_set<std::wstring> made;
  CreateDirectoryW(target.c_str(), nullptr);
  made.insert(target);

  ZSTD_DCtx *context = ZSTD_createDCtx();
  const size_t capacity = ZSTD_DStreamOutSize();
  unsigned char *buffer = new unsigned char[capacity];
  ZSTD_inBuffer input{data + 3, size_t(size.QuadPart) - 3, 0};
  // The entry parser's state across output buffers.
  enum { kName, kSize, kData } state = kName;
  std::wstring name;
  unsigned char pending[8];
  unsigned pending_count = 0;
  unsigned long long remaining = 0;
  HANDLE out = INVALID_HANDLE_VALUE;
  bool done = false;
  while (!done) {
    ZSTD_outBuffer output{buffer, capacity, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) return 3;
    size_t at = 0;
    while (at < output.pos && !done) {
      if (state == kName) {
        pending[pending_count++] = buffer[at++];
        if (pending_count < 2) continue;
        pending_count = 0;
        wchar_t unit = wchar_t(pending[0] | pending[1] << 8);
        if (unit != 0) {
          name += unit;
        } else if (name.empty()) {
          done = true;
        } else {
          state = kSize;
        }
      } else if (state == kSize) {
        pending[pending_count++] = buffer[at++];
        if (pending_count < 8) continue;
        pending_count = 0;
        memcpy(&remaining, pending, 8);
        std::wstring path = target + L"\\" + name;
        make_parents(path, made);
        out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
          out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return 4;
        name.clear();
        state = kData;
      }
      if (state == kData) {
        size_t chunk = size_t(std::min<unsigned long long>(remaining, output.pos - at));
        DWORD written = 0;
        if (chunk > 0 && !WriteFile(out, buffer + at, DWORD(chunk), &written, nullptr)) return 5;
        at += chunk;
        remaining -= chunk;
        if (remaining == 0) {
          CloseHandle(out);
          state = kName;
        }
      }
    }
    if (!done && output.pos == 0 && input.pos == input.size) return 3;
  }
  FILETIME created, ended, kernel, user, finished;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  GetSystemTimePreciseAsFileTime(&finished);
  printf("unpack=%llu\n", as_count(finished) - as_count(created));
  return 0;
}
