// The run mark's parser, run in this process over a real mark: a fresh run's
// folder and mark made by the real start into a scratch folder, the mark's
// line read back, then mutated again and again (seeded, for a moment). The
// line lies against pages that refuse any access, so a read outside it ends
// the test.
#include <doctest/doctest.h>

#include <windows.h>

#include <random>
#include <string>

#include "base/run_state.h"
#include "base/undo_steps.h"
#include "paths/folder_identity.h"
#include "payload/extraction.h"
#include "payload/run_mark.h"
#include "payload/target_directory.h"
#include "tests/target/support/files.h"
#include "tests/target/support/whole_file.h"

namespace {

constexpr uint32_t kSeed = 0x6d61726b;
// The loop runs for this long, and at least kFuzzMinCases mutated lines.
constexpr ULONGLONG kFuzzMs = 1000;
constexpr size_t kFuzzMinCases = 5000;
constexpr size_t kPageBytes = 4096;
constexpr const char *kHex = "0123456789ABCDEF";

// The line as the documented format reads: the prefix, three fields of
// upper-case hexadecimal digits (16, 32, 16) parted by spaces, CR LF.
bool documented_line(const std::string &line, FolderIdentity *identity) {
  const std::string prefix = "travek run folder ";
  if (line.size() != prefix.size() + 16 + 1 + 32 + 1 + 16 + 2 || line.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  size_t at = prefix.size();
  auto field = [&](size_t digits, uint64_t *value) {
    *value = 0;
    for (size_t i = 0; i < digits; ++i, ++at) {
      const char *digit = line[at] == '\0' ? nullptr : strchr(kHex, line[at]);
      if (digit == nullptr) return false;
      *value = *value * 16 + static_cast<uint64_t>(digit - kHex);
    }
    return true;
  };
  *identity = FolderIdentity{};
  if (!field(16, &identity->volume_serial) || line[at++] != ' ') return false;
  for (uint8_t &byte : identity->file_id) {
    uint64_t value = 0;
    if (!field(2, &value)) return false;
    byte = static_cast<uint8_t>(value);
  }
  if (line[at++] != ' ' || !field(16, &identity->creation_ticks)) return false;
  return line.compare(at, 2, "\r\n") == 0;
}

// Pages that refuse any access on both sides of the room the line is put in,
// against its start or its end.
struct GuardedRoom {
  uint8_t *pages = nullptr;
  GuardedRoom() {
    pages = static_cast<uint8_t *>(VirtualAlloc(nullptr, 3 * kPageBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    REQUIRE(pages != nullptr);
    DWORD old = 0;
    REQUIRE(VirtualProtect(pages, kPageBytes, PAGE_NOACCESS, &old));
    REQUIRE(VirtualProtect(pages + 2 * kPageBytes, kPageBytes, PAGE_NOACCESS, &old));
  }
  ~GuardedRoom() { VirtualFree(pages, 0, MEM_RELEASE); }
  const char *place(const std::string &line, bool at_end) {
    REQUIRE(line.size() <= kPageBytes);
    uint8_t *start = pages + kPageBytes;
    if (at_end) start += kPageBytes - line.size();
    memcpy(start, line.data(), line.size());
    return reinterpret_cast<const char *>(start);
  }
};

// One mutation of the line, described for the failure's report.
std::string mutate(std::string &line, std::mt19937 &random) {
  auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
  if (line.empty()) {
    line = "travek run folder\r\n";
    return "the old line";
  }
  size_t at = pick(line.size());
  switch (pick(8)) {
    case 0:
      line.resize(at);
      return "cut to " + std::to_string(at);
    case 1: {
      uint8_t flip = static_cast<uint8_t>(1 + pick(255));
      line[at] = static_cast<char>(line[at] ^ flip);
      return "byte " + std::to_string(at) + " xor " + std::to_string(flip);
    }
    case 2:
      line[at] = kHex[pick(16)];
      return "byte " + std::to_string(at) + " a digit";
    case 3: {
      const char others[] = {'a', 'f', 'G', 'g', ' ', '\0', '/', ':', '@', '`'};
      line[at] = others[pick(sizeof others)];
      return "byte " + std::to_string(at) + " not a digit";
    }
    case 4: {
      size_t count = 1 + pick(3);
      line.insert(at, count, static_cast<char>(pick(256)));
      return std::to_string(count) + " bytes inserted at " + std::to_string(at);
    }
    case 5:
      line = pick(2) == 0 ? "travek run folder\r\n" : "travek run folder ";
      return "an old or bare prefix";
    case 6: {
      size_t count = 1 + pick(4);
      line.append(count, pick(2) == 0 ? '\n' : kHex[pick(16)]);
      return std::to_string(count) + " bytes appended";
    }
    default: {
      size_t other = pick(line.size());
      std::swap(line[at], line[other]);
      return "bytes " + std::to_string(at) + " and " + std::to_string(other) + " swapped";
    }
  }
}

}  // namespace

// Rule: the parser reads only the line, takes exactly the lines the writer
// makes, and gives the identity their digits name; the real start's mark
// names its folder.
TEST_CASE("the mark parser stays within the line and takes only the writer's lines") {
  wchar_t working[MAX_PATH];
  REQUIRE(GetCurrentDirectoryW(MAX_PATH, working) > 0);
  const std::wstring scratch = std::wstring(working) + L"\\mark_fuzz_" + std::to_wstring(GetCurrentProcessId());
  remove_tree(scratch);
  REQUIRE(CreateDirectoryW(scratch.c_str(), nullptr));
  const std::wstring folder = scratch + L"\\onefile_1_000000_AAAAAAAAAAA";
  target_directory_kept = false;
  wcscpy(target_directory, folder.c_str());
  create_run_directory(target_directory);
  // The folder is the test's from here on; the undo steps close the mark.
  unpack_directory_owned.store(false);
  run_undo_steps();
  const std::string original = read_file(folder + kRunMarkSuffix);

  FolderIdentity named{}, own{};
  REQUIRE(documented_line(original, &named));
  HANDLE handle = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  REQUIRE(handle != INVALID_HANDLE_VALUE);
  REQUIRE(read_folder_identity(handle, &own));
  CloseHandle(handle);
  CHECK(same_folder_identity(named, own));

  GuardedRoom room;
  for (bool at_end : {false, true}) {
    FolderIdentity parsed{};
    CHECK(read_run_mark_text(room.place(original, at_end), original.size(), &parsed));
    CHECK(same_folder_identity(parsed, own));
  }

  std::mt19937 random(kSeed);
  size_t cases = 0, taken = 0;
  for (ULONGLONG started = GetTickCount64(); cases < kFuzzMinCases || GetTickCount64() - started < kFuzzMs; ++cases) {
    std::string line = original;
    std::string what;
    for (size_t step = 0, steps = 1 + random() % 3; step < steps; ++step) what += mutate(line, random) + "; ";
    CAPTURE(cases);
    CAPTURE(what);
    FolderIdentity parsed{}, documented{};
    bool read = read_run_mark_text(room.place(line, random() % 2 == 0), line.size(), &parsed);
    bool expected = documented_line(line, &documented);
    CHECK(read == expected);
    if (read && expected) {
      ++taken;
      CHECK(same_folder_identity(parsed, documented));
      char written[kRunMarkBytes];
      write_run_mark_text(parsed, written);
      CHECK(std::string(written, kRunMarkBytes) == line);
    }
  }
  MESSAGE("seed ", kSeed, ": ", cases, " mutated lines, ", taken, " taken");
  remove_tree(scratch);
}
