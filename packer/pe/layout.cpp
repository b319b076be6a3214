/*
 * Decodes a PE file's headers into a PeLayout and judges whether its sections form a mappable
 * image. PeLayout::read returns nothing for bytes that are no PE image and throws PeFormatError
 * when a PE header is cut short. It stores the fields that the RVA lookups and
 * section_table_problem later use, together with a view of the bytes. A successful read therefore
 * says nothing yet about the section layout.
 */
#include "packer/pe/layout.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kLfanewOffset = 0x3C;
constexpr size_t kCoffHeaderBytes = 20;
constexpr size_t kSectionHeaderBytes = 40;
constexpr uint16_t kImageFileDll = 0x2000;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kSectionExecutable = 0x20000000;
// The loader refuses more sections than this.
constexpr size_t kMaxSections = 96;

// An alignment of 0 is passed through to avoid dividing by zero. Otherwise the value moves up to
// the next multiple: 0x400 with 0x1000 gives 0x1000.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

}  // namespace

// Joins two bytes with the low one first: 0x64, 0x86 gives 0x8664. There is no bounds check here,
// so the caller must know that at + 1 lies in the span.
uint16_t pe_u16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t pe_u32(std::span<const uint8_t> bytes, size_t at) {
  // The upper half is widened before the shift; as a promoted int, a value from 0x8000 up would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(pe_u16(bytes, at)) | static_cast<uint32_t>(pe_u16(bytes, at + 2)) << 16;
}

std::optional<PeLayout> PeLayout::read(std::span<const uint8_t> bytes) {
  if (bytes.size() < kLfanewOffset + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  size_t pe = pe_u32(bytes, kLfanewOffset);
  // The file has at least 64 bytes by now, so size - 4 cannot wrap, and the signature's four bytes
  // are known to be present before they are compared.
  if (pe > bytes.size() - 4 || std::memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;

  PeLayout layout;
  layout.bytes_ = bytes;
  size_t coff = pe + 4;
  if (coff + kCoffHeaderBytes > bytes.size()) throw PeFormatError("the file ends inside the COFF header");
  layout.machine_ = pe_u16(bytes, coff);
  size_t section_count = pe_u16(bytes, coff + 2);
  size_t optional_bytes = pe_u16(bytes, coff + 16);
  layout.is_dll_ = (pe_u16(bytes, coff + 18) & kImageFileDll) != 0;

  size_t optional = coff + kCoffHeaderBytes;
  // The last fixed field read below is four bytes at offset 60, hence the minimum of 64. The
  // second test keeps a stated size from reaching past the file.
  if (optional_bytes < 64 || optional + optional_bytes > bytes.size())
    throw PeFormatError("the file ends inside the optional header");
  uint16_t magic = pe_u16(bytes, optional);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus)
    throw PeFormatError("the optional header's magic is neither PE32 nor PE32+");
  layout.pe32_plus_ = magic == kMagicPe32Plus;
  layout.entry_point_ = pe_u32(bytes, optional + 16);
  layout.section_alignment_ = pe_u32(bytes, optional + 32);
  layout.file_alignment_ = pe_u32(bytes, optional + 36);
  layout.size_of_image_ = pe_u32(bytes, optional + 56);
  layout.size_of_headers_ = pe_u32(bytes, optional + 60);
  // The directory count stands at 108 in PE32+ and at 92 in PE32, so the magic must be known
  // first.
  size_t count_at = optional + (layout.pe32_plus_ ? 108 : 92);
  if (count_at + 4 <= optional + optional_bytes) {
    // Only whole entries inside the optional header are taken: a PE32 header of 224 bytes allows
    // (224 - 92 - 4) / 8 = 16.
    size_t count = std::min<size_t>(pe_u32(bytes, count_at), (optional + optional_bytes - count_at - 4) / 8);
    for (size_t i = 0; i < count; ++i)
      layout.directories_.push_back({pe_u32(bytes, count_at + 4 + 8 * i), pe_u32(bytes, count_at + 8 + 8 * i)});
  }

  size_t table = optional + optional_bytes;
  if (table + section_count * kSectionHeaderBytes > bytes.size())
    throw PeFormatError("the file ends inside the section table");
  // Kept for section_table_problem, which requires the table to end within SizeOfHeaders.
  layout.section_table_end_ = table + section_count * kSectionHeaderBytes;
  for (size_t i = 0; i < section_count; ++i) {
    size_t header = table + i * kSectionHeaderBytes;
    PeSection section;
    const char* name = reinterpret_cast<const char*>(bytes.data() + header);
    // The eight-byte name field is padded with NULs only when the name is shorter.
    section.name.assign(name, strnlen(name, 8));
    section.virtual_size = pe_u32(bytes, header + 8);
    section.virtual_address = pe_u32(bytes, header + 12);
    section.raw_size = pe_u32(bytes, header + 16);
    section.raw_offset = pe_u32(bytes, header + 20);
    section.characteristics = pe_u32(bytes, header + 36);
    layout.sections_.push_back(section);
  }
  return layout;
}

PeDataDirectory PeLayout::data_directory(size_t index) const {
  return index < directories_.size() ? directories_[index] : PeDataDirectory{};
}

std::span<const uint8_t> PeLayout::at_rva(uint32_t rva, size_t count) const {
  // The sum is made in the width of size_t, so on a 64-bit build an RVA near 4 GiB does not wrap.
  // A range that starts in the headers but leaves them is looked for in the sections.
  if (rva < size_of_headers_ && rva + count <= std::min<uint64_t>(size_of_headers_, bytes_.size()))
    return bytes_.subspan(rva);
  for (const PeSection& section : sections_) {
    if (rva < section.virtual_address) continue;
    uint64_t offset = rva - section.virtual_address;
    // File data cut off by the end of the file stays readable up to that point: data from 0x400
    // with size 0x400 in a file of 0x600 bytes ends at 0x600.
    uint64_t file_end = std::min<uint64_t>(uint64_t{section.raw_offset} + section.raw_size, bytes_.size());
    if (offset >= std::max(section.virtual_size, section.raw_size)) continue;
    // The RVA belongs to this section but the wanted bytes are not all in the file, as in a
    // zero-filled tail, so the search ends in the exception.
    if (section.raw_offset + offset + count > file_end) break;
    return bytes_.subspan(section.raw_offset + offset);
  }
  throw PeFormatError("RVA " + std::to_string(rva) + " lies outside the file data of every section");
}

std::string PeLayout::string_at_rva(uint32_t rva) const {
  // One byte is enough to ask for, since the length is not known yet; the span returned reaches to
  // the end of the file.
  std::span<const uint8_t> rest = at_rva(rva, 1);
  // A name in an export or import table is short; 4 KiB is far beyond any.
  rest = rest.subspan(0, std::min<size_t>(rest.size(), 4096));
  auto end = std::find(rest.begin(), rest.end(), 0);
  if (end == rest.end()) throw PeFormatError("a name at RVA " + std::to_string(rva) + " has no terminating NUL");
  return std::string(rest.begin(), end);
}

std::string PeLayout::section_table_problem() const {
  if (sections_.empty()) return "the section table is empty";
  if (sections_.size() > kMaxSections)
    return "the section table has " + std::to_string(sections_.size()) + " sections, more than " +
           std::to_string(kMaxSections);
  // Both alignments serve as divisors below, so zeros have to be turned away first. The bit test
  // clears the lowest set bit, which leaves 0 only for a power of two.
  if (section_alignment_ == 0 || file_alignment_ == 0 || (file_alignment_ & (file_alignment_ - 1)) != 0 ||
      section_alignment_ < file_alignment_)
    return "the section and file alignments (" + std::to_string(section_alignment_) + ", " +
           std::to_string(file_alignment_) + ") are not powers of two with the first at least the second";
  if (section_table_end_ > size_of_headers_)
    return "the section table ends at " + std::to_string(section_table_end_) + ", behind SizeOfHeaders " +
           std::to_string(size_of_headers_);
  // Headers of 0x400 bytes with a section alignment of 0x1000 put the earliest section at RVA
  // 0x1000.
  uint64_t next_address = align_up(size_of_headers_, section_alignment_);
  bool entry_found = entry_point_ == 0;
  for (const PeSection& section : sections_) {
    std::string which = "section \"" + section.name + "\"";
    // The loader maps the sections back to back, in ascending order; the
    // first may leave a gap behind the headers.
    bool first = &section == &sections_.front();
    // The first section may start at any aligned address from there on, so 0x3000 passes too. A
    // later one must match exactly, which rules out overlaps, gaps and a wrong order in one test.
    if (first ? section.virtual_address < next_address || section.virtual_address % section_alignment_ != 0
              : section.virtual_address != next_address)
      return which + " starts at RVA " + std::to_string(section.virtual_address) + ", not at " +
             std::to_string(next_address) + (first ? " behind the headers" : " right behind the one before it");
    if (section.raw_size != 0) {
      if (section.raw_offset % file_alignment_ != 0)
        return which + " has file data at " + std::to_string(section.raw_offset) +
               ", not a multiple of the file alignment";
      if (uint64_t{section.raw_offset} + section.raw_size > bytes_.size())
        return which + "'s file data runs to " + std::to_string(uint64_t{section.raw_offset} + section.raw_size) +
               ", past the end of the file (" + std::to_string(bytes_.size()) + " bytes)";
    }
    // A section maps VirtualSize bytes, or its file data when that is 0.
    uint64_t mapped = section.virtual_size ? section.virtual_size : section.raw_size;
    // The end is exclusive: a section at 0x1000 mapping 0x200 bytes holds entry points 0x1000 to
    // 0x11FF.
    if (entry_point_ >= section.virtual_address && entry_point_ < section.virtual_address + mapped) {
      if ((section.characteristics & kSectionExecutable) == 0)
        return "the entry point lies in " + which + ", which is not executable";
      entry_found = true;
    }
    // The mapped size counts here, not the file size: 0x1800 bytes mapped from 0x1000 put the next
    // section at 0x3000, even with only 0x200 bytes in the file.
    next_address = align_up(section.virtual_address + mapped, section_alignment_);
  }
  // After the loop next_address is the aligned end of the last section, the least SizeOfImage that
  // covers them all.
  if (size_of_image_ < next_address || size_of_image_ % section_alignment_ != 0)
    return "SizeOfImage is " + std::to_string(size_of_image_) + ", not a multiple of the section alignment from " +
           std::to_string(next_address) + " on, where the last section ends";
  // An entry point inside the headers also ends here, because only sections are searched.
  if (!entry_found) return "the entry point lies in no section";
  return {};
}
