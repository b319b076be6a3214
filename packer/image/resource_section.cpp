#include "packer/image/resource_section.h"

#include <algorithm>
#include <map>

#include "packer/pe/little_endian.h"

namespace {

constexpr size_t kDirectoryBytes = pe::kResourceTableBytes;
constexpr size_t kDirectoryEntryBytes = pe::kResourceEntryBytes;
constexpr size_t kDataEntryBytes = pe::kResourceDataEntryBytes;
constexpr uint32_t kSubdirectoryFlag = pe::kResourceSubtable;
constexpr uint16_t kLanguageNeutral = 0;

size_t directory_bytes(size_t entries) { return kDirectoryBytes + entries * kDirectoryEntryBytes; }

// A directory of id entries only; the entries are filled in afterwards.
size_t append_directory(std::vector<uint8_t>& out, size_t entries) {
  size_t at = out.size();
  out.resize(at + directory_bytes(entries), 0);
  // Offset 14 counts the id entries; the count of named entries just before it stays zero.
  put_u16(out, at + 14, static_cast<uint16_t>(entries));
  return at;
}

void set_entry(std::vector<uint8_t>& out, size_t directory, size_t index, uint32_t id, uint32_t target) {
  size_t at = directory + kDirectoryBytes + index * kDirectoryEntryBytes;
  put_u32(out, at, id);
  put_u32(out, at + 4, target);
}

}  // namespace

std::vector<uint8_t> resource_section(std::vector<Resource> resources, uint32_t section_rva) {
  // Windows expects the entries of each directory in ascending id order. Resources with the same
  // type and id are not merged: each keeps an entry, in the caller's order.
  std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    return std::pair(a.type, a.id) < std::pair(b.type, b.id);
  });
  // The pointers refer into resources, which must not be resized or reordered from here on.
  std::map<uint16_t, std::vector<const Resource*>> by_type;
  for (const Resource& resource : resources) by_type[resource.type].push_back(&resource);

  // Directories: the root, then each type's directory followed by the
  // language directories of its ids. Each language directory's one entry
  // points at the data entry of the same index.
  std::vector<uint8_t> out;
  size_t root = append_directory(out, by_type.size());
  std::vector<size_t> language_directories;
  size_t type_index = 0;
  for (const auto& [type, members] : by_type) {
    size_t type_directory = append_directory(out, members.size());
    // The high bit tells a reader that the target is another directory and not a data entry.
    set_entry(out, root, type_index++, type, kSubdirectoryFlag | static_cast<uint32_t>(type_directory));
    for (size_t i = 0; i < members.size(); ++i) {
      size_t language_directory = append_directory(out, 1);
      set_entry(out, type_directory, i, members[i]->id, kSubdirectoryFlag | static_cast<uint32_t>(language_directory));
      language_directories.push_back(language_directory);
    }
  }
  size_t data_entries = out.size();
  out.resize(data_entries + resources.size() * kDataEntryBytes, 0);
  pad_to(out, 8);

  // The resources in directory order, which is sorted order.
  size_t index = 0;
  for (const auto& [type, members] : by_type) {
    for (const Resource* resource : members) {
      size_t entry = data_entries + index * kDataEntryBytes;
      set_entry(out, language_directories[index], 0, kLanguageNeutral, static_cast<uint32_t>(entry));
      // The size is taken before the data is appended, so it is the data's own start. With a
      // single resource, three directories of 24 bytes and one data entry of 16 end at 88; a
      // section_rva of 0x5000 then gives 0x5058.
      put_u32(out, entry, section_rva + static_cast<uint32_t>(out.size()));
      put_u32(out, entry + 4, static_cast<uint32_t>(resource->data.size()));
      out.insert(out.end(), resource->data.begin(), resource->data.end());
      pad_to(out, 8);
      ++index;
    }
  }
  return out;
}
