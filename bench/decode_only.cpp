// The bound for extraction of one frame: a process start plus the decoding
// alone. It maps the attached data, decodes its zstd frame with the same
// libzstd through one output buffer that nothing reads, and prints the time
// from its own creation to the frame's end, in FILETIME counts (100 ns).
// usage: decode_only ATTACHED_FILE
#include <windows.h>

#include <stdio.h>
#include <zstd.h>

namespace {

unsigned long long as_count(FILETIME time) {
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  LARGE_INTEGER size;
  GetFileSizeEx(file, &size);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const unsigned char *data = static_cast<const unsigned char *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  if (!data) return 2;
  ZSTD_DCtx *context = ZSTD_createDCtx();
  const size_t capacity = ZSTD_DStreamOutSize();
  unsigned char *buffer = new unsigned char[capacity];
  // The attached data: 3 bytes before the frame, as bound_unpack reads it.
  ZSTD_inBuffer input{data + 3, size_t(size.QuadPart) - 3, 0};
  unsigned long long decoded = 0;
  for (;;) {
    ZSTD_outBuffer output{buffer, capacity, 0};
    size_t result = ZSTD_decompressStream(context, &output, &input);
    if (ZSTD_isError(result)) return 3;
    decoded += output.pos;
    if (result == 0) break;  // the frame's end
    if (output.pos == 0 && input.pos == input.size) return 3;
  }
  FILETIME created, ended, kernel, user, finished;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  GetSystemTimePreciseAsFileTime(&finished);
  printf("decode=%llu\ndecoded_bytes=%llu\n", as_count(finished) - as_count(created), decoded);
  return 0;
}
