// The splash image of a build (--splash): a BMP or a PNG, read and checked
// when packing and turned into the one form the launcher draws with no
// decoder of its own, a 24-bit bottom-up DIB in a bitmap resource. Transparent
// pixels are laid over white, the splash window's own background.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "format/constants_section.h"

// The largest splash: the screen of a small laptop.
constexpr uint32_t kSplashMaxWidth = 1024;
constexpr uint32_t kSplashMaxHeight = 768;
// The RT_BITMAP resource's id, which the launcher loads.
constexpr uint16_t kSplashResourceId = TRAVEK_SPLASH_BITMAP_ID;

struct SplashImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> dib;  // BITMAPINFOHEADER, then the rows, bottom-up, each padded to 4 bytes
};

// Throws PackError naming the file for an image it cannot read (not a BMP or
// PNG, damaged, or of a kind it does not take) or one larger than
// kSplashMaxWidth x kSplashMaxHeight.
SplashImage read_splash_image(const std::filesystem::path& path);
