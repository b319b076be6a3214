// An .ico file read for the icon group: its images, each a PNG or a bitmap
// (a BITMAPINFOHEADER and its pixels), and the directory entries that
// describe them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

struct IconImage {
  // The 12 bytes an .ico directory entry and a group entry share: width,
  // height, colour count, reserved, planes, bit count, bytes in the image.
  std::vector<uint8_t> description;
  std::vector<uint8_t> data;
};

// The images in file order; a file that is no icon of PNG or bitmap images
// is refused, naming the file and the problem.
std::vector<IconImage> read_icon_file(const std::filesystem::path& path);

// The group icon resource: the .ico header and one entry per image, the
// images numbered from first_id on.
std::vector<uint8_t> icon_group(const std::vector<IconImage>& images, uint16_t first_id);
