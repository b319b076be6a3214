// The kept directory's marker parser, run in this process over a real marker:
// the payload unpacked by the real unpacking into a scratch folder, its marker
// written by the real writer, then mutated again and again (seeded, for a few
// seconds). The list lies against pages that refuse any access, so a read
// outside it ends the test.
#include <doctest/doctest.h>

#include <windows.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "payload/attached_data_reader.h"
#include "payload/kept_directory.h"
#include "payload/target_directory.h"
#include "tests/target/payload/fixtures.h"
#include "tests/target/support/files.h"
#include "tests/target/support/whole_file.h"

namespace {

constexpr uint32_t kSeed = 0x6b657074;
// The loop runs for this long, and at least kFuzzMinCases mutated lists.
constexpr ULONGLONG kFuzzMs = 3000;
constexpr size_t kFuzzMinCases = 200;
constexpr size_t kPageBytes = 4096;
constexpr size_t kListPages = 16;

// A folder of files at the top, one level and two, a folder that holds only
// a folder, and an empty file.
std::vector<PayloadEntry> payload_entries() {
  return {{L"main.dll", pattern_bytes(5000, 1)},
          {L"readme.txt", "read me\r\n"},
          {L"data\\notes.txt", "notes"},
          {L"data\\empty.txt", ""},
          {L"data\\nested\\chunk.bin", pattern_bytes(40000, 2)},
          {L"data\\nested\\deeper\\tail.bin", pattern_bytes(100, 3)},
          {L"only\\below\\leaf.txt", "leaf"}};
}

// The scratch folder below the working directory, unpacked and marked as a
// kept start does it; the file list after the marker's digest.
std::string unpack_and_mark(const std::wstring &folder) {
  static std::string data = attached_data(compress_frame(entry_stream(payload_entries())));
  static std::unique_ptr<KeptRecord> record(new KeptRecord{});
  static std::wstring unpacked;
  unpacked = folder;
  target_directory_kept = true;
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  forget_packed_folders(record->packed_folders);
  create_target_directory(unpacked.c_str());
  extract_kept_entries(record->packed_folders);
  write_identity_marker(*record, unpacked.c_str());
  // The folder is the test's from here on: a failure ending leaves it.
  unpack_directory_owned.store(false);
  std::string marker = read_file(folder + L"\\" + kIdentityMarkerName);
  REQUIRE(marker.size() > kIdentityMarkerBytes);
  return marker.substr(kIdentityMarkerBytes);
}

uint16_t u16_at(const std::string &bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint64_t u64_at(const std::string &bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

std::wstring units_at(const std::string &bytes, size_t at, size_t units) {
  std::wstring text(units, L'\0');
  for (size_t i = 0; i < units; ++i) text[i] = static_cast<wchar_t>(u16_at(bytes, at + 2 * i));
  return text;
}

// Where the list's counts stand: folder paths, names, group and list ends.
struct ListShape {
  bool readable = false;
  std::vector<size_t> counts;
};

// The list read by the documented format alone, with the system asked about
// each file it names: true when it is one the writer could have written and
// every file is there, a plain file, with its size and last-write time.
bool list_matches_folder(const std::string &list, const std::wstring &directory, ListShape *shape = nullptr) {
  size_t at = 0;
  auto room = [&](size_t bytes) { return list.size() - at >= bytes; };
  bool matches = true;
  for (;;) {
    if (!room(2)) return false;
    if (shape) shape->counts.push_back(at);
    uint16_t units = u16_at(list, at);
    at += 2;
    if (units == kFileListEnd) {
      if (shape) shape->readable = at == list.size();
      return matches && at == list.size();
    }
    if (!room(2 * size_t{units})) return false;
    std::wstring relative = units_at(list, at, units);
    at += 2 * size_t{units};
    std::wstring folder = units == 0 ? directory : directory + L"\\" + relative;
    if (relative.find(L'\0') != std::wstring::npos) matches = false;
    DWORD folder_attributes = GetFileAttributesW(folder.c_str());
    if (folder_attributes == INVALID_FILE_ATTRIBUTES || (folder_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      matches = false;
    }
    std::set<std::wstring> names;
    for (;;) {
      if (!room(2)) return false;
      if (shape) shape->counts.push_back(at);
      uint16_t name_units = u16_at(list, at);
      at += 2;
      if (name_units == 0) break;
      if (!room(2 * size_t{name_units} + 16)) return false;
      std::wstring name = units_at(list, at, name_units);
      at += 2 * size_t{name_units};
      uint64_t size = u64_at(list, at), written = u64_at(list, at + 8);
      at += 16;
      WIN32_FILE_ATTRIBUTE_DATA found{};
      bool there =
          name.find(L'\0') == std::wstring::npos && names.insert(name).second &&
          GetFileAttributesExW((folder + L"\\" + name).c_str(), GetFileExInfoStandard, &found) &&
          (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
          ((uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow) == size &&
          ((uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32) | found.ftLastWriteTime.dwLowDateTime) == written;
      if (!there) matches = false;
    }
  }
}

// Pages that refuse any access on both sides of the room the list is put in,
// against its start or its end.
struct GuardedRoom {
  uint8_t *pages = nullptr;
  GuardedRoom() {
    pages = static_cast<uint8_t *>(
        VirtualAlloc(nullptr, (kListPages + 2) * kPageBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    REQUIRE(pages != nullptr);
    DWORD old = 0;
    REQUIRE(VirtualProtect(pages, kPageBytes, PAGE_NOACCESS, &old));
    REQUIRE(VirtualProtect(pages + (kListPages + 1) * kPageBytes, kPageBytes, PAGE_NOACCESS, &old));
  }
  ~GuardedRoom() { VirtualFree(pages, 0, MEM_RELEASE); }
  const uint8_t *place(const std::string &list, bool at_end) {
    REQUIRE(list.size() <= kListPages * kPageBytes);
    uint8_t *start = pages + kPageBytes;
    if (at_end) start += kListPages * kPageBytes - list.size();
    memcpy(start, list.data(), list.size());
    return start;
  }
};

void put_u16(std::string &bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// One mutation of the list, described for the failure's report.
std::string mutate(std::string &list, const ListShape &shape, size_t directory_units, std::mt19937 &random) {
  auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  if (list.size() < 2) {
    list.clear();
    return "emptied";
  }
  size_t count_at = shape.counts[pick(shape.counts.size())];
  if (count_at + 2 > list.size()) count_at = 0;
  switch (pick(7)) {
    case 0: {
      size_t keep = pick(list.size());
      list.resize(keep);
      return "cut to " + std::to_string(keep);
    }
    case 1: {
      size_t at = pick(list.size());
      uint8_t flip = static_cast<uint8_t>(1 + pick(255));
      list[at] = static_cast<char>(list[at] ^ flip);
      return "byte " + std::to_string(at) + " xor " + std::to_string(flip);
    }
    case 2: {
      uint16_t units = static_cast<uint16_t>(u16_at(list, count_at) + (pick(2) == 0 ? 1 : -1) * (1 + pick(3)));
      put_u16(list, count_at, units);
      return "count at " + std::to_string(count_at) + " to " + std::to_string(units);
    }
    case 3: {
      const uint16_t huge[] = {0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x1000};
      uint16_t units = huge[pick(5)];
      put_u16(list, count_at, units);
      return "count at " + std::to_string(count_at) + " to " + std::to_string(units);
    }
    case 4: {
      size_t cut = 1 + pick(2);
      list.resize(list.size() - cut);
      return "end cut by " + std::to_string(cut);
    }
    case 5: {
      // A folder path that fills the listing's room, with the bytes it needs.
      size_t units = kListingPathUnits - directory_units - 4 + pick(4);
      std::string group(2, '\0');
      put_u16(group, 0, static_cast<uint16_t>(units));
      group += std::string(2 * units, 'a');
      group += std::string(2, '\0');
      list.insert(0, group);
      return "first folder of " + std::to_string(units) + " units";
    }
    default: {
      size_t at = pick(list.size());
      list.insert(at, 1 + pick(3), static_cast<char>(pick(256)));
      return "bytes inserted at " + std::to_string(at);
    }
  }
}

}  // namespace

// Rule: the parser reads only the list, reports intact for the marker that
// the writer made over the folder, and never for one that does not describe
// the folder as it is.
TEST_CASE("the marker parser stays within the list and reports intact only for a matching one") {
  wchar_t working[MAX_PATH];
  REQUIRE(GetCurrentDirectoryW(MAX_PATH, working) > 0);
  const std::wstring scratch = std::wstring(working) + L"\\marker_fuzz_" + std::to_wstring(GetCurrentProcessId());
  remove_tree(scratch);
  REQUIRE(CreateDirectoryW(scratch.c_str(), nullptr));
  const std::wstring folder = scratch + L"\\kept";
  const std::string original = unpack_and_mark(folder);

  ListShape shape;
  REQUIRE(list_matches_folder(original, folder, &shape));
  REQUIRE(shape.readable);
  std::unique_ptr<FolderListing> listing(new FolderListing{});
  GuardedRoom room;
  for (bool at_end : {false, true}) {
    CHECK(packed_files_intact(*listing, folder.c_str(), room.place(original, at_end), original.size()));
  }

  std::mt19937 random(kSeed);
  size_t cases = 0, intact = 0;
  for (ULONGLONG started = GetTickCount64(); cases < kFuzzMinCases || GetTickCount64() - started < kFuzzMs; ++cases) {
    std::string list = original;
    std::string what;
    for (size_t step = 0, steps = 1 + random() % 3; step < steps && !list.empty(); ++step) {
      what += mutate(list, shape, folder.size(), random) + "; ";
    }
    CAPTURE(cases);
    CAPTURE(what);
    bool at_end = random() % 2 == 0;
    bool parsed = packed_files_intact(*listing, folder.c_str(), room.place(list, at_end), list.size());
    if (parsed) {
      ++intact;
      CHECK(list_matches_folder(list, folder));
    }
  }
  MESSAGE("seed ", kSeed, ": ", cases, " mutated lists, ", intact, " found intact");
  // The folder itself, once more, after all that.
  CHECK(packed_files_intact(*listing, folder.c_str(), room.place(original, true), original.size()));
  remove_tree(scratch);
}
