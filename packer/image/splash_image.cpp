#include "packer/image/splash_image.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"

namespace {

// Thrown inside the decoders and worded with the file's name once, below.
struct Unreadable {
  std::string problem;
};

[[noreturn]] void unreadable(const std::string& problem) { throw Unreadable{problem}; }

// Decoded pixels, top row first, 8-bit red, green, blue and alpha.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

void check_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) unreadable("the image has no pixels");
  if (width > kSplashMaxWidth || height > kSplashMaxHeight)
    unreadable("the image is " + std::to_string(width) + "x" + std::to_string(height) + ", larger than " +
               std::to_string(kSplashMaxWidth) + "x" + std::to_string(kSplashMaxHeight));
}

uint32_t u32_big_endian(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
         static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// ---- inflate (RFC 1951), for the zlib stream of a PNG's image data ----

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint32_t bits(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) unreadable("the image data ends early");
      value |= static_cast<uint32_t>((bytes_[position_ / 8] >> (position_ % 8)) & 1) << i;
      ++position_;
    }
    return value;
  }
  void to_byte_boundary() { position_ = (position_ + 7) / 8 * 8; }
  size_t byte_position() const { return position_ / 8; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols in order.
struct Huffman {
  std::array<uint16_t, 16> counts{};
  std::vector<uint16_t> symbols;
};

Huffman huffman_of(std::span<const uint8_t> lengths) {
  Huffman code;
  for (uint8_t length : lengths) ++code.counts[length];
  code.counts[0] = 0;
  std::array<uint16_t, 16> offsets{};
  for (size_t length = 1; length < 16; ++length) offsets[length] = offsets[length - 1] + code.counts[length - 1];
  code.symbols.resize(lengths.size());
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
    if (lengths[symbol] != 0) code.symbols[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
  return code;
}

uint16_t decode_symbol(BitReader& in, const Huffman& code) {
  int first = 0, index = 0, value = 0;
  for (size_t length = 1; length < 16; ++length) {
    value |= static_cast<int>(in.bits(1));
    int count = code.counts[length];
    if (value - first < count) return code.symbols[static_cast<size_t>(index + value - first)];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  unreadable("the image data holds an invalid code");
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void inflate_block(BitReader& in, const Huffman& literals, const Huffman& distances, std::vector<uint8_t>& out,
                   size_t limit) {
  for (;;) {
    uint16_t symbol = decode_symbol(in, literals);
    if (symbol < 256) {
      out.push_back(static_cast<uint8_t>(symbol));
    } else if (symbol == 256) {
      return;
    } else {
      symbol -= 257;
      if (symbol >= 29) unreadable("the image data holds an invalid length");
      size_t length = kLengthBase[symbol] + in.bits(kLengthExtra[symbol]);
      uint16_t distance_symbol = decode_symbol(in, distances);
      if (distance_symbol >= 30) unreadable("the image data holds an invalid distance");
      size_t distance = kDistanceBase[distance_symbol] + in.bits(kDistanceExtra[distance_symbol]);
      if (distance > out.size()) unreadable("the image data refers to bytes before its start");
      for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
    }
    if (out.size() > limit) unreadable("the image data holds more than its pixels");
  }
}

void read_dynamic_codes(BitReader& in, Huffman& literals, Huffman& distances) {
  size_t literal_count = in.bits(5) + 257, distance_count = in.bits(5) + 1, length_count = in.bits(4) + 4;
  constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<uint8_t, 19> length_lengths{};
  for (size_t i = 0; i < length_count; ++i) length_lengths[kOrder[i]] = static_cast<uint8_t>(in.bits(3));
  Huffman length_code = huffman_of(length_lengths);
  std::vector<uint8_t> lengths;
  while (lengths.size() < literal_count + distance_count) {
    uint16_t symbol = decode_symbol(in, length_code);
    if (symbol < 16) {
      lengths.push_back(static_cast<uint8_t>(symbol));
      continue;
    }
    size_t repeat = 0;
    uint8_t value = 0;
    if (symbol == 16) {
      if (lengths.empty()) unreadable("the image data repeats a code length before the first");
      value = lengths.back();
      repeat = 3 + in.bits(2);
    } else {
      repeat = symbol == 17 ? 3 + in.bits(3) : 11 + in.bits(7);
    }
    lengths.insert(lengths.end(), repeat, value);
  }
  if (lengths.size() != literal_count + distance_count) unreadable("the image data's code lengths overrun");
  literals = huffman_of(std::span(lengths).first(literal_count));
  distances = huffman_of(std::span(lengths).subspan(literal_count));
}

std::vector<uint8_t> inflate_zlib(std::span<const uint8_t> stream, size_t expected) {
  if (stream.size() < 6 || (stream[0] & 0x0F) != 8 || (stream[0] << 8 | stream[1]) % 31 != 0 || (stream[1] & 0x20))
    unreadable("the image data is no zlib stream");
  BitReader in(stream.subspan(2));
  std::vector<uint8_t> out;
  out.reserve(expected);
  for (bool last = false; !last;) {
    last = in.bits(1) != 0;
    uint32_t type = in.bits(2);
    if (type == 0) {
      in.to_byte_boundary();
      uint32_t length = in.bits(16), complement = in.bits(16);
      if ((length ^ 0xFFFF) != complement) unreadable("the image data holds a damaged stored block");
      for (uint32_t i = 0; i < length; ++i) out.push_back(static_cast<uint8_t>(in.bits(8)));
      if (out.size() > expected) unreadable("the image data holds more than its pixels");
    } else if (type == 1) {
      std::array<uint8_t, 288> literal_lengths{};
      std::fill(literal_lengths.begin(), literal_lengths.begin() + 144, 8);
      std::fill(literal_lengths.begin() + 144, literal_lengths.begin() + 256, 9);
      std::fill(literal_lengths.begin() + 256, literal_lengths.begin() + 280, 7);
      std::fill(literal_lengths.begin() + 280, literal_lengths.end(), 8);
      std::array<uint8_t, 30> distance_lengths;
      distance_lengths.fill(5);
      inflate_block(in, huffman_of(literal_lengths), huffman_of(distance_lengths), out, expected);
    } else if (type == 2) {
      Huffman literals, distances;
      read_dynamic_codes(in, literals, distances);
      inflate_block(in, literals, distances, out, expected);
    } else {
      unreadable("the image data holds a block of an unknown type");
    }
  }
  in.to_byte_boundary();
  size_t end = 2 + in.byte_position();
  if (end + 4 > stream.size()) unreadable("the image data ends early");
  uint32_t a = 1, b = 0;
  for (uint8_t byte : out) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  if (u32_big_endian(stream, end) != (b << 16 | a)) unreadable("the image data is damaged (its checksum differs)");
  return out;
}

// ---- PNG ----

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

struct PngHeader {
  uint32_t width = 0, height = 0;
  uint8_t depth = 0, color = 0;
  bool interlaced = false;
};

unsigned channels_of(uint8_t color) {
  switch (color) {
    case 0:
      return 1;
    case 2:
      return 3;
    case 3:
      return 1;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      unreadable("the PNG has an unknown colour type " + std::to_string(color));
  }
}

bool depth_allowed(uint8_t color, uint8_t depth) {
  switch (color) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    default:
      return depth == 8 || depth == 16;
  }
}

uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filters of one pass's rows in place; returns the bytes after them.
size_t unfilter(std::vector<uint8_t>& data, size_t at, size_t row_bytes, uint32_t rows, size_t pixel_bytes) {
  std::vector<uint8_t> previous(row_bytes, 0);
  for (uint32_t y = 0; y < rows; ++y) {
    if (at + 1 + row_bytes > data.size()) unreadable("the image data is shorter than its pixels");
    uint8_t filter = data[at];
    uint8_t* row = data.data() + at + 1;
    for (size_t x = 0; x < row_bytes; ++x) {
      int left = x >= pixel_bytes ? row[x - pixel_bytes] : 0, up = previous[x];
      int upper_left = x >= pixel_bytes ? previous[x - pixel_bytes] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          row[x] = static_cast<uint8_t>(row[x] + left);
          break;
        case 2:
          row[x] = static_cast<uint8_t>(row[x] + up);
          break;
        case 3:
          row[x] = static_cast<uint8_t>(row[x] + (left + up) / 2);
          break;
        case 4:
          row[x] = static_cast<uint8_t>(row[x] + paeth(left, up, upper_left));
          break;
        default:
          unreadable("the image data holds an unknown row filter");
      }
    }
    std::memcpy(previous.data(), row, row_bytes);
    at += 1 + row_bytes;
  }
  return at;
}

// One sample of a row, scaled to 8 bits.
uint8_t sample_at(const uint8_t* row, size_t index, uint8_t depth) {
  if (depth == 8) return row[index];
  if (depth == 16) return row[index * 2];
  size_t bit = index * depth;
  unsigned value = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
  return static_cast<uint8_t>(value * 255 / ((1u << depth) - 1));
}

uint16_t raw_sample_at(const uint8_t* row, size_t index, uint8_t depth) {
  if (depth == 16) return static_cast<uint16_t>(row[index * 2] << 8 | row[index * 2 + 1]);
  if (depth == 8) return row[index];
  size_t bit = index * depth;
  return static_cast<uint16_t>((row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1));
}

struct PngColours {
  std::vector<uint8_t> palette;                        // RGB triples
  std::vector<uint8_t> palette_alpha;                  // tRNS of a palette image
  std::optional<std::array<uint16_t, 3>> transparent;  // tRNS of a grey or RGB image
};

void put_pixel(Pixels& pixels, uint32_t x, uint32_t y, const uint8_t* row, size_t column, const PngHeader& header,
               const PngColours& colours) {
  uint8_t* out = pixels.rgba.data() + (static_cast<size_t>(y) * pixels.width + x) * 4;
  unsigned channels = channels_of(header.color);
  size_t first = column * channels;
  switch (header.color) {
    case 0: {
      out[0] = out[1] = out[2] = sample_at(row, first, header.depth);
      bool clear = colours.transparent && raw_sample_at(row, first, header.depth) == (*colours.transparent)[0];
      out[3] = clear ? 0 : 255;
      break;
    }
    case 2: {
      for (int c = 0; c < 3; ++c) out[c] = sample_at(row, first + c, header.depth);
      bool clear = colours.transparent.has_value();
      for (int c = 0; clear && c < 3; ++c)
        clear = raw_sample_at(row, first + c, header.depth) == (*colours.transparent)[c];
      out[3] = clear ? 0 : 255;
      break;
    }
    case 3: {
      size_t index = raw_sample_at(row, first, header.depth);
      if (index * 3 + 2 >= colours.palette.size()) unreadable("a pixel names a colour the palette lacks");
      std::memcpy(out, colours.palette.data() + index * 3, 3);
      out[3] = index < colours.palette_alpha.size() ? colours.palette_alpha[index] : 255;
      break;
    }
    case 4:
      out[0] = out[1] = out[2] = sample_at(row, first, header.depth);
      out[3] = sample_at(row, first + 1, header.depth);
      break;
    default:
      for (int c = 0; c < 4; ++c) out[c] = sample_at(row, first + c, header.depth);
      break;
  }
}

Pixels decode_png(std::span<const uint8_t> bytes) {
  size_t at = sizeof kPngSignature;
  PngHeader header;
  PngColours colours;
  std::vector<uint8_t> data;
  bool header_seen = false, ended = false;
  while (!ended) {
    if (at + 12 > bytes.size()) unreadable("the PNG ends before its IEND chunk");
    uint32_t length = u32_big_endian(bytes, at);
    if (length > bytes.size() - at - 12) unreadable("a PNG chunk runs past the end of the file");
    std::span<const uint8_t> type_and_data = bytes.subspan(at + 4, 4 + length);
    if (crc32_of(type_and_data) != u32_big_endian(bytes, at + 8 + length))
      unreadable("a PNG chunk is damaged (its CRC differs)");
    std::string type(reinterpret_cast<const char*>(type_and_data.data()), 4);
    std::span<const uint8_t> chunk = type_and_data.subspan(4);
    if (!header_seen && type != "IHDR") unreadable("the PNG does not start with its IHDR chunk");
    if (type == "IHDR") {
      if (length != 13) unreadable("the PNG's IHDR chunk has the wrong size");
      header.width = u32_big_endian(chunk, 0);
      header.height = u32_big_endian(chunk, 4);
      header.depth = chunk[8];
      header.color = chunk[9];
      channels_of(header.color);
      if (!depth_allowed(header.color, header.depth) || chunk[10] != 0 || chunk[11] != 0 || chunk[12] > 1)
        unreadable("the PNG's IHDR chunk names an invalid format");
      header.interlaced = chunk[12] == 1;
      check_size(header.width, header.height);
      header_seen = true;
    } else if (type == "PLTE") {
      colours.palette.assign(chunk.begin(), chunk.end());
    } else if (type == "tRNS") {
      if (header.color == 3) {
        colours.palette_alpha.assign(chunk.begin(), chunk.end());
      } else if (header.color == 0 && length >= 2) {
        uint16_t grey = static_cast<uint16_t>(chunk[0] << 8 | chunk[1]);
        colours.transparent = std::array<uint16_t, 3>{grey, grey, grey};
      } else if (header.color == 2 && length >= 6) {
        colours.transparent = std::array<uint16_t, 3>{static_cast<uint16_t>(chunk[0] << 8 | chunk[1]),
                                                      static_cast<uint16_t>(chunk[2] << 8 | chunk[3]),
                                                      static_cast<uint16_t>(chunk[4] << 8 | chunk[5])};
      }
    } else if (type == "IDAT") {
      data.insert(data.end(), chunk.begin(), chunk.end());
    } else if (type == "IEND") {
      ended = true;
    } else if ((type[0] & 0x20) == 0) {
      unreadable("the PNG has a critical chunk " + type + " that no decoder of PNG knows");
    }
    at += 12 + length;
  }
  if (header.color == 3 && colours.palette.empty()) unreadable("the PNG has no palette");

  const size_t pixel_bits = static_cast<size_t>(channels_of(header.color)) * header.depth;
  const size_t pixel_bytes = std::max<size_t>(1, pixel_bits / 8);
  // Adam7: each pass's first column and row, and its steps; one pass for a
  // plain image.
  struct Pass {
    uint32_t x, y, dx, dy;
  };
  constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  constexpr Pass kWhole[1] = {{0, 0, 1, 1}};
  std::span<const Pass> passes = header.interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole);
  size_t expected = 0;
  for (const Pass& pass : passes) {
    size_t columns = header.width > pass.x ? (header.width - pass.x + pass.dx - 1) / pass.dx : 0;
    size_t rows = header.height > pass.y ? (header.height - pass.y + pass.dy - 1) / pass.dy : 0;
    if (columns != 0) expected += rows * (1 + (columns * pixel_bits + 7) / 8);
  }
  std::vector<uint8_t> raw = inflate_zlib(data, expected);
  if (raw.size() != expected) unreadable("the image data is not the size its pixels need");

  Pixels pixels{header.width, header.height, std::vector<uint8_t>(size_t{header.width} * header.height * 4)};
  size_t offset = 0;
  for (const Pass& pass : passes) {
    uint32_t columns = header.width > pass.x ? (header.width - pass.x + pass.dx - 1) / pass.dx : 0;
    uint32_t rows = header.height > pass.y ? (header.height - pass.y + pass.dy - 1) / pass.dy : 0;
    if (columns == 0 || rows == 0) continue;
    size_t row_bytes = (columns * pixel_bits + 7) / 8;
    size_t start = offset;
    offset = unfilter(raw, offset, row_bytes, rows, pixel_bytes);
    for (uint32_t r = 0; r < rows; ++r) {
      const uint8_t* row = raw.data() + start + r * (1 + row_bytes) + 1;
      for (uint32_t c = 0; c < columns; ++c)
        put_pixel(pixels, pass.x + c * pass.dx, pass.y + r * pass.dy, row, c, header, colours);
    }
  }
  return pixels;
}

// ---- BMP ----

// The value of a pixel under a bit mask, scaled to 8 bits.
uint8_t masked(uint32_t value, uint32_t mask) {
  if (mask == 0) return 0;
  unsigned shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  uint32_t field = mask >> shift;
  return static_cast<uint8_t>(((value & mask) >> shift) * 255 / field);
}

Pixels decode_bmp(std::span<const uint8_t> bytes) {
  if (bytes.size() < 14 + 40) unreadable("the BMP ends inside its headers");
  uint32_t pixels_at = u32_at(bytes, 10), header_bytes = u32_at(bytes, 14);
  if (header_bytes < 40 || header_bytes > bytes.size() - 14)
    unreadable("the BMP has a header of an unknown kind (" + std::to_string(header_bytes) + " bytes)");
  int32_t width = static_cast<int32_t>(u32_at(bytes, 18)), height = static_cast<int32_t>(u32_at(bytes, 22));
  uint16_t planes = u16_at(bytes, 26), bits = u16_at(bytes, 28);
  uint32_t compression = u32_at(bytes, 30), colours_used = u32_at(bytes, 46);
  if (planes != 1) unreadable("the BMP has " + std::to_string(planes) + " planes");
  if (width <= 0 || height == 0 || height == INT32_MIN) unreadable("the BMP has no pixels");
  bool top_down = height < 0;
  uint32_t rows = static_cast<uint32_t>(top_down ? -height : height), columns = static_cast<uint32_t>(width);
  check_size(columns, rows);
  std::array<uint32_t, 4> masks{0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  if (bits == 16) masks = {0x7C00, 0x03E0, 0x001F, 0};
  if (compression == 3 || compression == 6) {
    if (bits != 16 && bits != 32) unreadable("the BMP has bit fields for " + std::to_string(bits) + "-bit pixels");
    // The masks follow a 40-byte header, or are part of a larger one.
    if (14 + 40 + 12 > bytes.size()) unreadable("the BMP ends inside its bit fields");
    masks = {u32_at(bytes, 54), u32_at(bytes, 58), u32_at(bytes, 62),
             compression == 6 || header_bytes >= 56 ? u32_at(bytes, 66) : 0};
  } else if (compression != 0) {
    unreadable("the BMP is compressed (RLE or embedded JPEG/PNG); save it uncompressed, or as a PNG");
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    unreadable("the BMP has " + std::to_string(bits) + "-bit pixels");
  std::vector<uint8_t> palette;
  if (bits <= 8) {
    size_t entries = colours_used != 0 ? colours_used : size_t{1} << bits;
    size_t palette_at = 14 + header_bytes;
    if (entries > (size_t{1} << bits) || palette_at + entries * 4 > bytes.size())
      unreadable("the BMP's palette is damaged");
    palette.assign(bytes.begin() + palette_at, bytes.begin() + palette_at + entries * 4);
  }
  size_t stride = (static_cast<size_t>(columns) * bits + 31) / 32 * 4;
  if (pixels_at > bytes.size() || stride * rows > bytes.size() - pixels_at)
    unreadable("the BMP ends before its last row of pixels");

  Pixels pixels{columns, rows, std::vector<uint8_t>(size_t{columns} * rows * 4)};
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* row = bytes.data() + pixels_at + stride * (top_down ? y : rows - 1 - y);
    for (uint32_t x = 0; x < columns; ++x) {
      uint8_t* out = pixels.rgba.data() + (static_cast<size_t>(y) * columns + x) * 4;
      out[3] = 255;
      if (bits <= 8) {
        size_t bit = static_cast<size_t>(x) * bits;
        size_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (index * 4 + 3 >= palette.size()) unreadable("a pixel names a colour the palette lacks");
        out[0] = palette[index * 4 + 2];
        out[1] = palette[index * 4 + 1];
        out[2] = palette[index * 4];
      } else if (bits == 24) {
        out[0] = row[x * 3 + 2];
        out[1] = row[x * 3 + 1];
        out[2] = row[x * 3];
      } else {
        uint32_t value =
            bits == 16 ? static_cast<uint32_t>(row[x * 2] | row[x * 2 + 1] << 8) : u32_at(std::span(row + x * 4, 4), 0);
        for (int c = 0; c < 3; ++c) out[c] = masked(value, masks[static_cast<size_t>(c)]);
        // Only a mask names an alpha channel; a plain 32-bit BMP's fourth byte is unused.
        if (masks[3] != 0) out[3] = masked(value, masks[3]);
      }
    }
  }
  return pixels;
}

// ---- the launcher's form ----

std::vector<uint8_t> dib_of(const Pixels& pixels) {
  constexpr size_t kInfoHeaderBytes = 40;
  size_t stride = (size_t{pixels.width} * 3 + 3) / 4 * 4;
  std::vector<uint8_t> dib(kInfoHeaderBytes + stride * pixels.height, 0);
  put_u32(dib, 0, kInfoHeaderBytes);
  put_u32(dib, 4, pixels.width);
  put_u32(dib, 8, pixels.height);  // positive: the rows bottom-up
  put_u16(dib, 12, 1);
  put_u16(dib, 14, 24);
  put_u32(dib, 20, static_cast<uint32_t>(stride * pixels.height));
  for (uint32_t y = 0; y < pixels.height; ++y) {
    uint8_t* row = dib.data() + kInfoHeaderBytes + stride * (pixels.height - 1 - y);
    for (uint32_t x = 0; x < pixels.width; ++x) {
      const uint8_t* in = pixels.rgba.data() + (static_cast<size_t>(y) * pixels.width + x) * 4;
      // Over white: each channel keeps its share by alpha, white fills the rest.
      for (int c = 0; c < 3; ++c)
        row[x * 3 + 2 - c] = static_cast<uint8_t>((in[c] * in[3] + 255 * (255 - in[3]) + 127) / 255);
    }
  }
  return dib;
}

}  // namespace

SplashImage read_splash_image(const std::filesystem::path& path) {
  MappedFile file(path);
  std::span<const uint8_t> bytes = file.bytes();
  try {
    Pixels pixels;
    if (bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0)
      pixels = decode_png(bytes);
    else if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
      pixels = decode_bmp(bytes);
    else
      unreadable("a splash image must be a BMP or a PNG");
    return SplashImage{pixels.width, pixels.height, dib_of(pixels)};
  } catch (const Unreadable& failure) {
    throw PackError(path, failure.problem);
  }
}
