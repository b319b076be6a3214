/*
 * Parses the headers of a PE image once into an Image, then answers lookups from the stored fields
 * and the caller's bytes. Image::parse checks that the headers and the section table fit the file,
 * but leaves the section contents unjudged. Lookups by RVA go through at_rva, which string_at_rva
 * builds on. Whether the layout is one Windows would map is a separate question, put to
 * section_table_problem after parsing.
 */
#include "packer/pe/image.h"

#include <algorithm>
#include <cstring>

#include "packer/pe/little_endian.h"

namespace pe {

namespace {

// The loader refuses more sections than this.
constexpr size_t kMaxSections = 96;

// Where "PE\0\0" starts, or nothing when the bytes are no PE image.
std::optional<size_t> signature_offset(std::span<const uint8_t> bytes) {
  // The size test comes first: it covers the reads of the first two bytes and of the offset field,
  // and keeps the subtraction below from wrapping.
  if (bytes.size() < kLfanewOffset + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  size_t signature = u32_at(bytes, kLfanewOffset);
  if (signature > bytes.size() - kSignatureBytes || std::memcmp(bytes.data() + signature, "PE\0\0", 4) != 0)
    return std::nullopt;
  return signature;
}

// Subtracting from the file size avoids a 32-bit sum that could wrap: offset 0xFFFFFF00 plus size
// 0x200 would give 0x100 and seem to fit. An offset past the end fails even when the size is 0.
bool in_file(std::span<const uint8_t> bytes, const Section& section) {
  return section.raw_offset <= bytes.size() && section.raw_size <= bytes.size() - section.raw_offset;
}

}  // namespace

// Adding alignment - 1 before the division rounds up: 0x1234 with 0x1000 gives 0x2000, while
// 0x1000 stays 0x1000.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

bool is_dll_image(std::span<const uint8_t> head) {
  std::optional<size_t> signature = signature_offset(head);
  if (!signature) return false;
  size_t coff = *signature + kSignatureBytes;
  // When the given bytes end inside the file header the answer is false, where Image::parse would
  // throw.
  return coff + kCoffHeaderBytes <= head.size() && (u16_at(head, coff + kCoffCharacteristics) & kImageFileDll) != 0;
}

std::optional<Image> Image::parse(std::span<const uint8_t> bytes) {
  std::optional<size_t> signature = signature_offset(bytes);
  if (!signature) return std::nullopt;

  Image image;
  image.bytes_ = bytes;
  size_t coff = image.coff_header_ = *signature + kSignatureBytes;
  if (coff + kCoffHeaderBytes > bytes.size()) throw FormatError("the file ends inside the COFF header");
  image.machine_ = u16_at(bytes, coff + kCoffMachine);
  size_t section_count = u16_at(bytes, coff + kCoffSectionCount);
  size_t optional_bytes = u16_at(bytes, coff + kCoffOptionalHeaderSize);
  image.is_dll_ = (u16_at(bytes, coff + kCoffCharacteristics) & kImageFileDll) != 0;

  size_t optional = image.optional_header_ = coff + kCoffHeaderBytes;
  // The minimum of 64 bytes reaches to the end of SizeOfHeaders (offset 60, four bytes), so the
  // fixed fields below can be read without further checks.
  if (optional_bytes < kOptMinimumBytes || optional + optional_bytes > bytes.size())
    throw FormatError("the file ends inside the optional header");
  uint16_t magic = u16_at(bytes, optional + kOptMagic);
  if (magic != kPe32Magic && magic != kPe32PlusMagic)
    throw FormatError("the optional header's magic is neither PE32 nor PE32+");
  image.pe32_plus_ = magic == kPe32PlusMagic;
  image.entry_point_ = u32_at(bytes, optional + kOptAddressOfEntryPoint);
  image.section_alignment_ = u32_at(bytes, optional + kOptSectionAlignment);
  image.file_alignment_ = u32_at(bytes, optional + kOptFileAlignment);
  image.size_of_image_ = u32_at(bytes, optional + kOptSizeOfImage);
  image.size_of_headers_ = u32_at(bytes, optional + kOptSizeOfHeaders);
  // PE32+ stores four stack and heap sizes in eight bytes instead of four, which moves the count
  // 16 bytes further on.
  size_t count_at = optional + (image.pe32_plus_ ? kOptDirectoryCountPe32Plus : kOptDirectoryCountPe32);
  size_t optional_end = optional + optional_bytes;
  if (count_at + 4 <= optional_end) {
    size_t first = count_at + 4;
    // The claimed count is cut to the entries that fit. A PE32+ header of 240 bytes has room for
    // (240 - 112) / 8 = 16, however many it claims.
    size_t count = std::min<size_t>(u32_at(bytes, count_at), (optional_end - first) / kDataDirectoryBytes);
    for (size_t i = 0; i < count; ++i) {
      size_t at = first + kDataDirectoryBytes * i;
      image.directories_.push_back({u32_at(bytes, at), u32_at(bytes, at + 4)});
    }
  }

  // The section table starts where the optional header's stated size ends, not behind the last
  // directory that was read.
  size_t table = image.section_table_ = optional_end;
  if (table + section_count * kSectionHeaderBytes > bytes.size())
    throw FormatError("the file ends inside the section table");
  for (size_t i = 0; i < section_count; ++i) {
    size_t header = table + i * kSectionHeaderBytes;
    const char* name = reinterpret_cast<const char*>(bytes.data() + header);
    // A name of exactly eight characters has no NUL in the header, so the length is capped at the
    // field's size.
    image.sections_.push_back({.name = std::string(name, strnlen(name, kSectionNameBytes)),
                               .virtual_size = u32_at(bytes, header + kSecVirtualSize),
                               .virtual_address = u32_at(bytes, header + kSecVirtualAddress),
                               .raw_size = u32_at(bytes, header + kSecRawSize),
                               .raw_offset = u32_at(bytes, header + kSecRawOffset),
                               .characteristics = u32_at(bytes, header + kSecCharacteristics)});
  }
  return image;
}

DataDirectory Image::data_directory(size_t index) const {
  // Callers can treat a missing directory like an empty one by testing for zero.
  return index < directories_.size() ? directories_[index] : DataDirectory{};
}

std::optional<std::span<const uint8_t>> Image::section_data(const Section& section) const {
  if (!in_file(bytes_, section)) return std::nullopt;
  return bytes_.subspan(section.raw_offset, section.raw_size);
}

std::optional<std::span<const uint8_t>> Image::section_data(std::string_view name) const {
  auto found = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == name; });
  if (found == sections_.end()) return std::nullopt;
  return section_data(*found);
}

std::span<const uint8_t> Image::at_rva(uint32_t rva, size_t count) const {
  // Headers are mapped at the start of the image, so here an RVA equals its file offset. The range
  // must end within both SizeOfHeaders and the file.
  if (rva < size_of_headers_ && rva + count <= std::min<uint64_t>(size_of_headers_, bytes_.size()))
    return bytes_.subspan(rva);
  for (const Section& section : sections_) {
    if (rva < section.virtual_address || !in_file(bytes_, section)) continue;
    // With a section at RVA 0x1000 and its data at file offset 0x400, RVA 0x1010 has offset 0x10
    // and is found at 0x410.
    uint64_t offset = rva - section.virtual_address;
    // The larger of the two sizes is the section's reach, so an RVA in its memory-only tail still
    // belongs to it and is refused below, not sought in later sections.
    if (offset >= std::max(section.virtual_size, section.raw_size)) continue;
    if (offset + count > section.raw_size) break;
    // The span runs on to the end of the file, not of the section; only the first count bytes are
    // checked to be this section's data.
    return bytes_.subspan(section.raw_offset + offset);
  }
  throw FormatError("RVA " + std::to_string(rva) + " lies outside the file data of every section");
}

std::string Image::string_at_rva(uint32_t rva) const {
  std::span<const uint8_t> rest = at_rva(rva, 1);
  // A name in an export or import table is short; 4 KiB is far beyond any.
  rest = rest.subspan(0, std::min<size_t>(rest.size(), 4096));
  auto end = std::find(rest.begin(), rest.end(), 0);
  if (end == rest.end()) throw FormatError("a name at RVA " + std::to_string(rva) + " has no terminating NUL");
  return std::string(rest.begin(), end);
}

std::string Image::section_table_problem() const {
  if (sections_.empty()) return "the section table is empty";
  if (sections_.size() > kMaxSections)
    return "the section table has " + std::to_string(sections_.size()) + " sections, more than " +
           std::to_string(kMaxSections);
  // This must come before the remainders taken below, which would divide by zero. A power of two
  // shares no bit with its predecessor: 0x200 & 0x1FF is 0, but 0x300 & 0x2FF is 0x200.
  if (section_alignment_ == 0 || file_alignment_ == 0 || (file_alignment_ & (file_alignment_ - 1)) != 0 ||
      section_alignment_ < file_alignment_)
    return "the section and file alignments (" + std::to_string(section_alignment_) + ", " +
           std::to_string(file_alignment_) + ") are not powers of two with the first at least the second";
  size_t section_table_end = section_table_ + sections_.size() * kSectionHeaderBytes;
  if (section_table_end > size_of_headers_)
    return "the section table ends at " + std::to_string(section_table_end) + ", behind SizeOfHeaders " +
           std::to_string(size_of_headers_);
  // Addresses are summed in 64 bits, so large header values cannot wrap round to a small, fitting
  // address.
  uint64_t next_address = align_up(size_of_headers_, section_alignment_);
  // An entry point of 0 means the image has none, so no section has to contain it.
  bool entry_found = entry_point_ == 0;
  for (const Section& section : sections_) {
    std::string which = "section \"" + section.name + "\"";
    // The loader maps the sections back to back, in ascending order; the
    // first may leave a gap behind the headers.
    bool first = &section == &sections_.front();
    if (first ? section.virtual_address < next_address || section.virtual_address % section_alignment_ != 0
              : section.virtual_address != next_address)
      return which + " starts at RVA " + std::to_string(section.virtual_address) + ", not at " +
             std::to_string(next_address) + (first ? " behind the headers" : " right behind the one before it");
    // A section without file data, such as one for zeroed variables, may hold any file offset.
    if (section.raw_size != 0) {
      if (section.raw_offset % file_alignment_ != 0)
        return which + " has file data at " + std::to_string(section.raw_offset) +
               ", not a multiple of the file alignment";
      if (!in_file(bytes_, section))
        return which + "'s file data runs to " + std::to_string(uint64_t{section.raw_offset} + section.raw_size) +
               ", past the end of the file (" + std::to_string(bytes_.size()) + " bytes)";
    }
    // A section maps VirtualSize bytes, or its file data when that is 0.
    uint64_t mapped = section.virtual_size ? section.virtual_size : section.raw_size;
    if (entry_point_ >= section.virtual_address && entry_point_ < section.virtual_address + mapped) {
      if ((section.characteristics & kSectionExecutable) == 0)
        return "the entry point lies in " + which + ", which is not executable";
      entry_found = true;
    }
    // With an alignment of 0x1000, a section at 0x1000 that maps 0x1234 bytes ends at 0x2234, so
    // the next must start at 0x3000.
    next_address = align_up(section.virtual_address + mapped, section_alignment_);
  }
  // A larger SizeOfImage passes as long as it is a multiple of the alignment; a smaller one would
  // cut off the last section.
  if (size_of_image_ < next_address || size_of_image_ % section_alignment_ != 0)
    return "SizeOfImage is " + std::to_string(size_of_image_) + ", not a multiple of the section alignment from " +
           std::to_string(next_address) + " on, where the last section ends";
  if (!entry_found) return "the entry point lies in no section";
  return {};
}

}  // namespace pe
