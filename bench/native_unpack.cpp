// The native bound: reads an entry stream on standard input (from zstd -d)
// and writes its files below DIR with plain write(2), each directory once.
// usage: zstd -d -c FRAME | native_unpack DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

std::vector<unsigned char> buffer(1 << 17);
size_t filled = 0, at = 0;

bool refill() {
  ssize_t got = read(0, buffer.data(), buffer.size());
  if (got <= 0) return false;
  filled = size_t(got), at = 0;
  return true;
}

bool take(void *out, size_t n) {
  auto *bytes = static_cast<unsigned char *>(out);
  while (n > 0) {
    if (at == filled && !refill()) return false;
    size_t k = std::min(n, filled - at);
    memcpy(bytes, buffer.data() + at, k);
    bytes += k, n -= k, at += k;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  std::string target = argv[1];
  mkdir(target.c_str(), 0700);
  std::unordered_set<std::string> made;
  for (;;) {
    std::string name;
    for (uint16_t unit = 1;;) {
      if (!take(&unit, 2)) return 3;
      if (unit == 0) break;
      name += unit == '\\' ? '/' : char(unit);  // the names are ASCII
    }
    if (name.empty()) return 0;
    uint64_t size = 0;
    if (!take(&size, 8)) return 3;
    std::string path = target + "/" + name;
    for (size_t cut = path.find('/', target.size() + 1); cut != std::string::npos; cut = path.find('/', cut + 1)) {
      if (made.insert(path.substr(0, cut)).second) mkdir(path.substr(0, cut).c_str(), 0700);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 4;
    while (size > 0) {
      if (at == filled && !refill()) return 3;
      size_t k = size_t(std::min<uint64_t>(size, filled - at));
      if (write(fd, buffer.data() + at, k) != ssize_t(k)) return 5;
      at += k, size -= k;
    }
    close(fd);
  }
}
