// The entry parser in the test process: mutated entry streams (names, sizes,
// terminators, truncations, bytes behind the terminator), seeded and bounded
// in time, fed to the parser as the unpacking feeds it. TRAVEK_FUZZ_SEED and
// TRAVEK_FUZZ_MS pick another seed and time.
#include <doctest/doctest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"
#include "payload/extraction.h"
#include "tests/target/payload/fixtures.h"
#include "tests/target/support/self_case.h"

namespace {

// The whole stream at once, as a decoder that has decoded all of it; a read
// outside what the parser made readable is counted.
struct MemorySource {
  const std::string *stream;
  uint64_t readable;
  uint64_t stray_reads;
};

bool reach_memory(void *owner, uint64_t end) {
  MemorySource &memory = *static_cast<MemorySource *>(owner);
  if (end > memory.stream->size()) return false;
  if (end > memory.readable) memory.readable = end;
  return true;
}

uint8_t memory_byte(void *owner, uint64_t offset) {
  MemorySource &memory = *static_cast<MemorySource *>(owner);
  if (offset >= memory.readable || offset >= memory.stream->size()) {
    ++memory.stray_reads;
    return 0;
  }
  return static_cast<uint8_t>((*memory.stream)[offset]);
}

uint64_t memory_given(void *owner) { return static_cast<MemorySource *>(owner)->stream->size(); }

struct ParsedEntry {
  std::wstring name;
  uint64_t size;
  uint64_t data_offset;
};

struct Parse {
  std::vector<ParsedEntry> entries;
  EntryRead end;      // how the stream ended: kEnd, kCorrupt or kCut
  std::string fault;  // empty: the parser kept every rule
};

uint16_t unit_at(const std::string &stream, uint64_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(stream[offset]) | (static_cast<uint8_t>(stream[offset + 1]) << 8));
}

// Entry by entry to the stream's end, each data skipped as the unpacking
// skips it, checking what the parser accepts against the stream and the rules.
Parse parse_stream(const std::string &stream, bool kept_directory) {
  static EntryParser parser;
  parser = EntryParser{};
  parser.kept_directory = kept_directory;
  MemorySource memory{&stream, 0, 0};
  const EntrySource source{reach_memory, memory_byte, memory_given, &memory};
  Parse parse{{}, EntryRead::kCut, ""};
  uint64_t offset = 0;
  for (;;) {
    uint64_t name_offset = offset;
    uint32_t units = 0;
    EntryRead name = read_entry_name(parser, source, &offset, &units);
    if (name == EntryRead::kEntry) {
      if (units == 0 || units > kMaxEntryNameUnits || name_offset + 2 * (units + 1ull) > stream.size()) {
        parse.fault = "a name of " + std::to_string(units) + " units beyond the input";
      } else if (entry_name_problem(parser.name, units) != EntryNameProblem::kNone || parser.name[units] != L'\0') {
        parse.fault = "a name the rules refuse: " + narrow(std::wstring(parser.name, units));
      } else if (kept_directory && entry_names_identity_marker(parser.name, units)) {
        parse.fault = "the identity marker's name in a kept directory";
      } else {
        for (uint32_t i = 0; i <= units && parse.fault.empty(); ++i) {
          if (unit_at(stream, name_offset + 2 * i) != static_cast<uint16_t>(parser.name[i]))
            parse.fault = "a name that is not the stream's";
        }
      }
    } else if (name == EntryRead::kEnd && offset != stream.size()) {
      parse.fault = "bytes behind the terminator taken for the end";
    }
    uint64_t size = 0;
    if (name == EntryRead::kEntry && parse.fault.empty()) name = read_entry_size(source, &offset, &size);
    if (memory.stray_reads != 0) parse.fault = "a read beyond what the stream gave";
    if (name != EntryRead::kEntry || !parse.fault.empty()) {
      parse.end = name;
      return parse;
    }
    parse.entries.push_back({std::wstring(parser.name, units), size, offset});
    offset = offset > UINT64_MAX - size ? UINT64_MAX : offset + size;
  }
}

// Valid streams of the shapes the packer writes, and the entries behind them.
std::vector<std::vector<PayloadEntry>> valid_entry_lists() {
  return {
      {{L"main.dll", "MZ"}},
      {{L"main.dll", "MZ"}, {L"a\\b\\c.txt", "abc"}, {L"empty.txt", ""}, {L"a\\same.txt", std::string(5, '\0')}},
      {{L"lib\\x.dll", pattern_bytes(300, 1)}, {L"\u00e9t\u00e9~1.txt", "beyond ASCII"}, {L"d\\.e f", "dots"}},
      {{L"main.dll", "MZ"}, {name_of_length(kMaxEntryNameUnits), "the longest name"}},
      {{L"main.dll", pattern_bytes(4000, 2)}, {L"n\\CON1.txt", "a name near a device's"}, {L"sub\\nul_", ""}},
  };
}

// The units worth putting into a name: the rules' edges, and random ones.
uint16_t interesting_unit(std::mt19937_64 &random) {
  static const uint16_t kUnits[] = {0,    L'\\', L'.', L' ', L':', L'/', L'*',   L'?',   L'"', L'<', 0x1F, 0x7F,
                                    L'C', L'O',  L'N', L'~', L'$', 0xB9, 0xD800, 0xFFFF, L'a', L'1', L'-'};
  if (random() % 4 == 0) return static_cast<uint16_t>(random());
  return kUnits[random() % (sizeof kUnits / sizeof kUnits[0])];
}

void put_unit(std::string &stream, size_t offset, uint16_t unit) {
  stream[offset] = static_cast<char>(unit & 0xFF);
  stream[offset + 1] = static_cast<char>(unit >> 8);
}

// One change to stream, whose entries start at the offsets in starts.
void mutate(std::string &stream, const std::vector<size_t> &starts, std::mt19937_64 &random) {
  size_t entry = starts.empty() ? 0 : starts[random() % starts.size()];
  if (entry > stream.size()) entry = stream.size() & ~size_t{1};  // an earlier change cut the stream
  switch (random() % 8) {
    case 0: {  // a unit of a name
      size_t at = entry + 2 * (random() % 6);
      if (at + 2 <= stream.size()) put_unit(stream, at, interesting_unit(random));
      break;
    }
    case 1: {  // a size field, wherever the entry's name ends
      size_t at = entry;
      while (at + 2 <= stream.size() && unit_at(stream, at) != 0) at += 2;
      at += 2;
      if (at + 8 > stream.size()) break;
      uint64_t size = 0;
      for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(stream[at + i]);
      const uint64_t sizes[] = {
          0,          size + 1, size - 1, stream.size() - at - 8, stream.size() - at - 7, UINT64_MAX, UINT64_MAX - at,
          1ull << 63, random()};
      size = sizes[random() % (sizeof sizes / sizeof sizes[0])];
      for (int i = 0; i < 8; ++i) stream[at + i] = static_cast<char>(size >> (8 * i));
      break;
    }
    case 2:  // a terminator between two units, or an entry's start
      stream.insert(random() % 2 == 0 ? entry : (random() % (stream.size() / 2 + 1)) * 2, std::string(2, '\0'));
      break;
    case 3:  // no terminator
      if (stream.size() >= 2) stream.resize(stream.size() - 2);
      break;
    case 4:  // cut short anywhere
      stream.resize(random() % (stream.size() + 1));
      break;
    case 5: {  // bytes behind the terminator
      size_t count = 1 + random() % 16;
      for (size_t i = 0; i < count; ++i) stream.push_back(random() % 3 == 0 ? '\0' : static_cast<char>(random()));
      break;
    }
    case 6: {  // a name grown to the buffer's end and past it
      std::wstring longer = name_of_length(kMaxEntryNameUnits + random() % 3);
      std::string units;
      for (wchar_t unit : longer) units += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
      stream.insert(entry, units);
      break;
    }
    default:  // any byte
      if (!stream.empty()) stream[random() % stream.size()] = static_cast<char>(random());
      break;
  }
}

std::vector<size_t> entry_starts(const std::vector<PayloadEntry> &entries) {
  std::vector<size_t> starts;
  size_t at = 0;
  for (const PayloadEntry &entry : entries) {
    starts.push_back(at);
    at += 2 * (entry.name.size() + 1) + 8 + entry.data.size();
  }
  starts.push_back(at);  // the terminator
  return starts;
}

uint64_t number_from_environment(const wchar_t *name, uint64_t otherwise) {
  std::wstring value = environment_value(name);
  return value.empty() ? otherwise : _wcstoui64(value.c_str(), nullptr, 10);
}

std::string hex_of(const std::string &bytes) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < bytes.size() && i < 160; ++i) {
    snprintf(pair, sizeof pair, "%02x", static_cast<uint8_t>(bytes[i]));
    text += pair;
  }
  return text;
}

}  // namespace

// An unmutated stream parses back to its entries and ends at its terminator;
// without the terminator it is cut.
TEST_CASE("a valid entry stream parses back to its entries") {
  for (const std::vector<PayloadEntry> &entries : valid_entry_lists()) {
    for (bool kept_directory : {false, true}) {
      const std::string stream = entry_stream(entries);
      Parse parse = parse_stream(stream, kept_directory);
      CHECK(parse.fault == "");
      CHECK(parse.end == EntryRead::kEnd);
      REQUIRE(parse.entries.size() == entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        CHECK(parse.entries[i].name == entries[i].name);
        CHECK(parse.entries[i].size == entries[i].data.size());
        CHECK(stream.substr(parse.entries[i].data_offset, parse.entries[i].size) == entries[i].data);
      }
      Parse cut = parse_stream(entry_stream(entries, false), kept_directory);
      CHECK(cut.end == EntryRead::kCut);
      CHECK(cut.entries.size() == entries.size());
    }
  }
}

// A kept directory's marker stands beside its entries: only there may no
// entry take its name.
TEST_CASE("the identity marker's name is refused at a kept directory's top alone") {
  struct Row {
    const wchar_t *name;
    bool kept_directory;
    EntryRead end;
    size_t entries;  // parsed before the end
  };
  const Row rows[] = {
      {L".travek-identity", true, EntryRead::kCorrupt, 1},
      {L".TRAVEK-identity", true, EntryRead::kCorrupt, 1},
      {L".travek-identity", false, EntryRead::kEnd, 2},
      {L"sub\\.travek-identity", true, EntryRead::kEnd, 2},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.name));
    CAPTURE(row.kept_directory);
    Parse parse = parse_stream(entry_stream({{L"main.dll", "MZ"}, {row.name, "marker"}}), row.kept_directory);
    CHECK(parse.fault == "");
    CHECK(parse.end == row.end);
    CHECK(parse.entries.size() == row.entries);
  }
}

// Whatever the stream, the parser returns to its caller having read nothing
// beyond what the stream gave, accepted no name the rules refuse, and taken
// no bytes behind the terminator for the stream's end.
TEST_CASE("mutated entry streams never make the parser read past them or accept a refused name") {
  const uint64_t seed = number_from_environment(L"TRAVEK_FUZZ_SEED", 20270101);
  const uint64_t limit_ms = number_from_environment(L"TRAVEK_FUZZ_MS", 3000);
  std::mt19937_64 random(seed);
  const std::vector<std::vector<PayloadEntry>> lists = valid_entry_lists();
  uint64_t endings[4] = {};
  uint64_t streams = 0;
  std::string fault;
  std::string faulty_stream;
  const ULONGLONG start = GetTickCount64();
  while (fault.empty() && GetTickCount64() - start < limit_ms) {
    const std::vector<PayloadEntry> &entries = lists[random() % lists.size()];
    std::string stream = entry_stream(entries);
    std::vector<size_t> starts = entry_starts(entries);
    for (uint64_t changes = 1 + random() % 4; changes > 0; --changes) mutate(stream, starts, random);
    Parse parse = parse_stream(stream, random() % 2 == 0);
    ++endings[static_cast<int>(parse.end)];
    ++streams;
    if (!parse.fault.empty()) {
      fault = parse.fault;
      faulty_stream = stream;
    }
  }
  MESSAGE("seed " << seed << ": " << streams << " streams");
  CAPTURE(seed);
  CAPTURE(hex_of(faulty_stream));
  CHECK(fault == "");
  // Every way a stream ends came up.
  CHECK(endings[static_cast<int>(EntryRead::kEnd)] > 0);
  CHECK(endings[static_cast<int>(EntryRead::kCorrupt)] > 0);
  CHECK(endings[static_cast<int>(EntryRead::kCut)] > 0);
}
