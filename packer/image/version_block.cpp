#include "packer/image/version_block.h"

#include <charconv>

#include "packer/pe/little_endian.h"

namespace {

constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr uint32_t kFixedInfoStructVersion = 0x00010000;
constexpr uint32_t kFileFlagsMask = 0x3F;
constexpr uint32_t kFileOsWindows32 = 0x4;
constexpr uint32_t kFileTypeApplication = 0x1;
constexpr uint16_t kTranslationLanguage = 0x0000;
constexpr uint16_t kTranslationCodePage = 0x04B0;
constexpr size_t kFixedInfoBytes = 52;

enum class ValueType : uint16_t { binary = 0, text = 1 };

// One node of the block: its length, the value's length (bytes for binary
// values, UTF-16 units with the NUL for text), its type and key, the value
// and the child nodes, each starting on a 4-byte boundary. The length counts
// from the node's start to the end of its last child, or of its value.
class Node {
 public:
  Node(std::u16string_view key, ValueType type) {
    append_u16(bytes_, 0);
    append_u16(bytes_, 0);
    append_u16(bytes_, static_cast<uint16_t>(type));
    append_utf16(bytes_, key);
    append_u16(bytes_, 0);
    pad_to(bytes_, 4);
  }

  Node& binary_value(const std::vector<uint8_t>& value) {
    value_length_ = value.size();
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }

  Node& text_value(std::u16string_view value) {
    value_length_ = value.size() + 1;
    append_utf16(bytes_, value);
    append_u16(bytes_, 0);
    return *this;
  }

  Node& child(const Node& node) {
    pad_to(bytes_, 4);
    std::vector<uint8_t> child_bytes = node.bytes();
    bytes_.insert(bytes_.end(), child_bytes.begin(), child_bytes.end());
    return *this;
  }

  // With the two length fields filled in; they are cut to 16 bits, which
  // version_block_fits checks beforehand.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out = bytes_;
    put_u16(out, 0, static_cast<uint16_t>(out.size()));
    put_u16(out, 2, static_cast<uint16_t>(value_length_));
    return out;
  }

  size_t size() const { return bytes_.size(); }

 private:
  size_t value_length_ = 0;
  std::vector<uint8_t> bytes_;
};

uint32_t high_word_pair(uint16_t high, uint16_t low) { return static_cast<uint32_t>(high) << 16 | low; }

std::vector<uint8_t> fixed_info(const VersionInfo& info) {
  std::vector<uint8_t> fixed;
  for (uint32_t value :
       {kFixedInfoSignature, kFixedInfoStructVersion, high_word_pair(info.file_version[0], info.file_version[1]),
        high_word_pair(info.file_version[2], info.file_version[3]),
        high_word_pair(info.product_version[0], info.product_version[1]),
        high_word_pair(info.product_version[2], info.product_version[3]), kFileFlagsMask, 0u /* flags */,
        kFileOsWindows32, kFileTypeApplication, 0u /* subtype */, 0u /* date */, 0u})
    append_u32(fixed, value);
  return fixed;
}

Node version_root(const VersionInfo& info) {
  Node table(u"000004b0", ValueType::text);
  for (const auto& [key, value] : info.strings) table.child(Node(key, ValueType::text).text_value(value));
  std::vector<uint8_t> translation;
  append_u16(translation, kTranslationLanguage);
  append_u16(translation, kTranslationCodePage);
  Node root(u"VS_VERSION_INFO", ValueType::binary);
  root.binary_value(fixed_info(info))
      .child(Node(u"StringFileInfo", ValueType::text).child(table))
      .child(Node(u"VarFileInfo", ValueType::text)
                 .child(Node(u"Translation", ValueType::binary).binary_value(translation)));
  return root;
}

}  // namespace

std::optional<VersionNumbers> parse_version_numbers(std::string_view text) {
  VersionNumbers numbers{};
  for (size_t part = 0; part < numbers.size(); ++part) {
    size_t end = text.find('.');
    if ((part + 1 < numbers.size()) == (end == std::string_view::npos)) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    unsigned value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (value > 0xFFFF) return std::nullopt;
    numbers[part] = static_cast<uint16_t>(value);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return numbers;
}

std::vector<uint8_t> version_block(const VersionInfo& info) { return version_root(info).bytes(); }

bool version_block_fits(const VersionInfo& info) {
  // The root is the longest node; every string's length in units is below it.
  return version_root(info).size() <= 0xFFFF;
}
