#include "payload/run_mark.h"

#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"

// The mark's name and line alone, apart from its making and holding, so that
// a program that must write a mark as a launcher did links nothing else.
namespace {

// Where the mark's fields stand in its line.
constexpr size_t kVolumeAt = sizeof kRunMarkPrefix - 1;
constexpr size_t kFileIdAt = kVolumeAt + 16 + 1;
constexpr size_t kCreationAt = kFileIdAt + 32 + 1;
constexpr size_t kLineEndAt = kCreationAt + 16;
static_assert(kLineEndAt + 2 == kRunMarkBytes);
constexpr char kHexDigits[] = "0123456789ABCDEF";

void write_hex(uint64_t value, size_t digits, char *text) {
  for (size_t digit = digits; digit > 0; --digit, value >>= 4) text[digit - 1] = kHexDigits[value & 0xF];
}

// Upper-case digits alone; any other byte makes the field unreadable.
bool read_hex(const char *text, size_t digits, uint64_t *value) {
  *value = 0;
  for (size_t digit = 0; digit < digits; ++digit) {
    char unit = text[digit];
    uint64_t nibble;
    if (unit >= '0' && unit <= '9') {
      nibble = static_cast<uint64_t>(unit - '0');
    } else if (unit >= 'A' && unit <= 'F') {
      nibble = static_cast<uint64_t>(unit - 'A' + 10);
    } else {
      return false;
    }
    *value = (*value << 4) | nibble;
  }
  return true;
}

}  // namespace

bool build_run_mark_path(wchar_t *path, size_t capacity, const wchar_t *directory) {
  if (wcslen(directory) + wcslen(kRunMarkSuffix) >= capacity) return false;
  path[0] = L'\0';
  append_wide_string(path, directory, capacity);
  append_wide_string(path, kRunMarkSuffix, capacity);
  return true;
}

void write_run_mark_text(const FolderIdentity &identity, char *text) {
  memcpy(text, kRunMarkPrefix, kVolumeAt);
  write_hex(identity.volume_serial, 16, text + kVolumeAt);
  text[kFileIdAt - 1] = ' ';
  for (size_t byte = 0; byte < sizeof identity.file_id; ++byte) {
    write_hex(identity.file_id[byte], 2, text + kFileIdAt + 2 * byte);
  }
  text[kCreationAt - 1] = ' ';
  write_hex(identity.creation_ticks, 16, text + kCreationAt);
  text[kLineEndAt] = '\r';
  text[kLineEndAt + 1] = '\n';
}

bool read_run_mark_text(const char *text, size_t bytes, FolderIdentity *identity) {
  if (bytes != kRunMarkBytes) return false;
  FolderIdentity read{};
  uint64_t value = 0;
  if (!read_hex(text + kVolumeAt, 16, &read.volume_serial) || !read_hex(text + kCreationAt, 16, &read.creation_ticks)) {
    return false;
  }
  for (size_t byte = 0; byte < sizeof read.file_id; ++byte) {
    if (!read_hex(text + kFileIdAt + 2 * byte, 2, &value)) return false;
    read.file_id[byte] = static_cast<uint8_t>(value);
  }
  // The prefix, the spaces and the line end: the line must be the very one
  // the writer makes for what was read.
  char written[kRunMarkBytes];
  write_run_mark_text(read, written);
  if (memcmp(written, text, kRunMarkBytes) != 0) return false;
  *identity = read;
  return true;
}
