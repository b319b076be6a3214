/*
 * Reads the images of an .ico file and builds the group icon resource that refers to them.
 * read_icon_file checks the directory and each image's place and format before copying; icon_group
 * then reuses the copied directory bytes and puts a resource id behind each.
 */
#include "packer/image/icon_file.h"

#include <cstring>

#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"

namespace {

constexpr size_t kIconHeaderBytes = 6;
constexpr size_t kIconEntryBytes = 16;
// An .ico entry ends in a 4-byte file offset, where a group entry has a 2-byte resource id; only
// the bytes before that are shared.
constexpr size_t kSharedEntryBytes = 12;
constexpr uint16_t kIconType = 1;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kBitmapInfoHeaderBytes = 40;

bool is_png(std::span<const uint8_t> image) {
  return image.size() >= sizeof kPngSignature && std::memcmp(image.data(), kPngSignature, sizeof kPngSignature) == 0;
}

bool is_bitmap(std::span<const uint8_t> image) {
  return image.size() >= kBitmapInfoHeaderBytes && u32_at(image, 0) == kBitmapInfoHeaderBytes;
}

}  // namespace

std::vector<IconImage> read_icon_file(const std::filesystem::path& path) {
  MappedFile file(path);
  std::span<const uint8_t> bytes = file.bytes();
  // An icon file: reserved 0, type 1, at least one image.
  if (bytes.size() < kIconHeaderBytes || u16_at(bytes, 0) != 0 || u16_at(bytes, 2) != kIconType ||
      u16_at(bytes, 4) == 0)
    throw PackError(path, "not an .ico file");
  size_t count = u16_at(bytes, 4);
  if (bytes.size() < kIconHeaderBytes + count * kIconEntryBytes)
    throw PackError(path, "not an .ico file: it ends inside its list of " + std::to_string(count) + " images");
  std::vector<IconImage> images;
  for (size_t i = 0; i < count; ++i) {
    size_t entry = kIconHeaderBytes + i * kIconEntryBytes;
    uint32_t size = u32_at(bytes, entry + 8);
    uint32_t offset = u32_at(bytes, entry + 12);
    std::string which = "icon image " + std::to_string(i + 1) + " of " + std::to_string(count);
    // The offset is tested first so that the subtraction cannot wrap around.
    if (offset > bytes.size() || size > bytes.size() - offset)
      throw PackError(path, which + " lies beyond the end of the file");
    std::span<const uint8_t> image = bytes.subspan(offset, size);
    if (!is_png(image) && !is_bitmap(image)) throw PackError(path, which + " is neither a PNG nor a bitmap");
    // Both parts are copied, since the spans point into the mapped file, which is gone after the
    // return.
    images.push_back(
        {{bytes.begin() + entry, bytes.begin() + entry + kSharedEntryBytes}, {image.begin(), image.end()}});
  }
  return images;
}

// Each entry takes 14 bytes, so two images give 6 + 2 * 14 = 34 bytes. The caller must store the
// image data under the same consecutive ids.
std::vector<uint8_t> icon_group(const std::vector<IconImage>& images, uint16_t first_id) {
  std::vector<uint8_t> group;
  append_u16(group, 0);
  append_u16(group, kIconType);
  append_u16(group, static_cast<uint16_t>(images.size()));
  uint16_t id = first_id;
  for (const IconImage& image : images) {
    group.insert(group.end(), image.description.begin(), image.description.end());
    append_u16(group, id++);
  }
  return group;
}
