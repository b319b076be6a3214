/*
 * Feeds a whole file through the sink's own write() in 1 MiB pieces, so memory use stays flat.
 */
#include "packer/system/output_file.h"

#include <vector>

namespace fs = std::filesystem;

uint64_t ByteSink::append_file(const fs::path& source) {
  InputFile in(source);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t copied = 0;
  while (size_t got = in.read(buffer.data(), buffer.size())) {
    write(buffer.data(), got);
    copied += got;
  }
  return copied;
}
