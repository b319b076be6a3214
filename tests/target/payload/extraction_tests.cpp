#include <doctest/doctest.h>

#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "payload/attached_data_reader.h"
#include "payload/directory_trust.h"
#include "payload/extraction.h"
#include "payload/target_directory.h"
#include "tests/shared/format_rule_checks.h"
#include "tests/target/payload/fixtures.h"
#include "tests/target/support/self_case.h"

namespace {

std::vector<PayloadEntry> fixture_entries(const std::wstring &fixture) {
  if (fixture == L"tree") {
    return {
        {L"a\\b\\main.dll", "MZ main"},
        {L"a\\b\\second.txt", "in a known directory"},
        {L"empty.txt", ""},
        {L"one_chunk.bin", pattern_bytes(32768, 3)},
        {L"c\\two_chunks.bin", pattern_bytes(32769, 4)},
        {L"a\\same.txt", "the first, longer data of two entries"},
        {L"large.bin", pattern_bytes(300000, 5)},
        {L"a\\same.txt", "the later one"},
    };
  }
  // The tree behind a first entry of 2 MiB: a payload decoded block by block
  // straight into the ring.
  if (fixture == L"large_tree") {
    std::vector<PayloadEntry> entries = fixture_entries(L"tree");
    entries.insert(entries.begin(), PayloadEntry{L"big\\first.bin", pattern_bytes(2 << 20, 22)});
    return entries;
  }
  // Large enough for the ring on the heap and two writers, so that entries of
  // one name can be in flight at once.
  if (fixture == L"dup_while_written") {
    return {{L"main.dll", "MZ"},
            {L"same.txt", pattern_bytes(3 << 20, 7)},
            {L"other.bin", pattern_bytes(65536, 8)},
            {L"same.txt", "the later"},
            {L"tail.bin", pattern_bytes(1 << 20, 9)}};
  }
  if (fixture == L"dup_three_times") {
    return {{L"main.dll", "MZ"},
            {L"d\\x.bin", "first"},
            {L"big.bin", pattern_bytes(2 << 20, 10)},
            {L"d\\x.bin", pattern_bytes(1 << 20, 11)},
            {L"d\\x.bin", "third and last"}};
  }
  if (fixture == L"dup_interleaved") {
    std::vector<PayloadEntry> entries{{L"main.dll", pattern_bytes(2 << 20, 12)}};
    for (int i = 0; i < 120; ++i) {
      entries.push_back(
          {L"n\\name" + std::to_wstring(i % 7) + L".txt", pattern_bytes(static_cast<size_t>(i * 977 % 40000), i)});
    }
    return entries;
  }
  if (fixture == L"dup_by_case") {
    return {{L"main.dll", pattern_bytes(2 << 20, 13)},
            {L"Dir\\Case.txt", pattern_bytes(1 << 20, 14)},
            {L"dir\\CASE.TXT", "the later, by another case"}};
  }
  if (fixture == L"dup_wildcards") {
    return {{L"main.dll", pattern_bytes(2 << 20, 15)},
            {L"a~1.txt", pattern_bytes(1 << 20, 16)},
            {L"a~1.txt", "short-name shaped, later"},
            {L"\u00e9t\u00e9.txt", pattern_bytes(1 << 20, 17)},
            {L"\u00e9t\u00e9.txt", "beyond ASCII, later"}};
  }
  if (fixture == L"first_fails") {
    return {{L"main.dll", "MZ"},
            {L"first.bin", pattern_bytes(3 << 20, 18)},
            {L"later.bin", pattern_bytes(1 << 20, 19)},
            {L"last.txt", "last"}};
  }
  // The later entry is small enough to be written and closed by the finisher
  // while the earlier, large one is still on its writer.
  if (fixture == L"first_fails_small_later") {
    return {{L"main.dll", "MZ"},
            {L"first.bin", pattern_bytes(3 << 20, 18)},
            {L"later.bin", pattern_bytes(4000, 19)},
            {L"last.txt", "last"}};
  }
  // Some 20 MiB, twice the ring for a 1 MiB window: files of many sizes, each
  // a variation of one block of 700 KiB, so that matches reach back across
  // the ring's wraps to nearly a window.
  if (fixture == L"wraps") {
    std::vector<PayloadEntry> entries{{L"main.dll", "MZ"}};
    const std::string base = pattern_bytes(700 << 10, 23);
    uint32_t state = 7;
    for (int i = 0; i < 60; ++i) {
      state = state * 1103515245u + 12345u;
      size_t size = (state >> 8) % (base.size() + 1);
      std::string data = base.substr(0, size);
      for (size_t at = i; at < data.size(); at += 4099) data[at] = static_cast<char>(i);
      entries.push_back({L"w\\" + std::to_wstring(i % 7) + L"\\f" + std::to_wstring(i) + L".bin", data});
    }
    return entries;
  }
  // As large payloads, whose writers make the directory levels.
  if (fixture == L"big_file_in_the_way") {
    return {{L"main.dll", pattern_bytes(2 << 20, 24)}, {L"x", "a file"}, {L"x\\y\\z.txt", "data"}};
  }
  if (fixture == L"big_file_on_a_level") {
    return {{L"main.dll", pattern_bytes(2 << 20, 24)}, {L"x\\y\\z.txt", "data"}, {L"X\\Y", "where a level was made"}};
  }
  if (fixture == L"file_in_the_way") return {{L"main.dll", "MZ"}, {L"x", "a file"}, {L"x\\y\\z.txt", "data"}};
  if (fixture == L"name_1023") return {{L"main.dll", "MZ"}, {name_of_length(1023), "long"}};
  if (fixture == L"name_1024") return {{L"main.dll", "MZ"}, {name_of_length(1024), "long"}};
  if (fixture == L"bad_name") return {{L"main.dll", "MZ"}, {environment_value(L"TRAVEK_TEST_NAME"), "escaped"}};
  if (fixture == L"bad_first_name") return {{environment_value(L"TRAVEK_TEST_NAME"), "MZ"}};
  return {};
}

// A fixture's name with "large_" in front: the same damage to the large tree.
std::string fixture_data(const std::wstring &name) {
  bool large = name.rfind(L"large_", 0) == 0 && name != L"large_tree";
  std::wstring fixture = large ? name.substr(6) : name;
  const std::vector<PayloadEntry> tree_entries = fixture_entries(large ? L"large_tree" : L"tree");
  if (fixture == L"no_terminator") return attached_data(compress_frame(entry_stream(tree_entries, false)));
  if (fixture == L"data_after_terminator") return attached_data(compress_frame(entry_stream(tree_entries) + "more"));
  // What follows the frame that holds the terminator.
  std::string tree = attached_data(compress_frame(entry_stream(tree_entries)));
  if (fixture == L"second_frame") {
    return attached_data(compress_frame(entry_stream(tree_entries)) + compress_frame("more"));
  }
  if (fixture == L"pad_byte_not_zero") return tree.replace(tree.size() - 9, 1, "\x01");
  if (fixture == L"trailer_off_by_one")
    return tree.replace(tree.size() - 8, 1, 1, static_cast<char>(tree[tree.size() - 8] + 1));
  if (fixture == L"bytes_after_trailer") return tree + "x";
  if (fixture == L"no_trailer") return tree.substr(0, tree.size() - 8);
  if (fixture == L"first_fails_then_corrupt") {
    return attached_data(compress_frame(entry_stream(fixture_entries(L"first_fails"), false)));
  }
  if (fixture == L"wraps_small_blocks") {
    return attached_data(compress_frame(entry_stream(fixture_entries(L"wraps")),
                                        {.window_log = 20, .checksum = true, .target_block_bytes = 1400}));
  }
  if (fixture == L"wraps_whole_blocks") {
    return attached_data(compress_frame(entry_stream(fixture_entries(L"wraps")), {.window_log = 20, .checksum = true}));
  }
  // Stored blocks of an odd size, with no content size in the header.
  if (fixture == L"wraps_raw_blocks")
    return attached_data(raw_block_frame(entry_stream(fixture_entries(L"wraps")), 20, 100003));
  if (fixture == L"checksum_mismatch") {
    // Every entry decodes; only the checksum at the frame's end is wrong.
    std::string frame = compress_frame(entry_stream(tree_entries), {.checksum = true});
    frame.back() ^= 0x01;
    return attached_data(frame);
  }
  return attached_data(compress_frame(entry_stream(fixture_entries(name))));
}

void use_target_directory(const std::wstring &path) { wcscpy(target_directory, path.c_str()); }

std::vector<std::string> run_lines(const char *name, const std::wstring &fixture, const std::wstring &target,
                                   ProcessResult *result) {
  *result = run_self_case(name, {L"TRAVEK_TEST_FIXTURE=" + fixture, L"TRAVEK_TEST_TARGET=" + target});
  return output_lines(result->standard_output);
}

}  // namespace

namespace {

// The seam of the profile directory's lookup: each answer is printed.
HRESULT(WINAPI *real_get_folder_path)(HWND, int, HANDLE, DWORD, LPWSTR);

HRESULT WINAPI printing_get_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  HRESULT result = real_get_folder_path(owner, folder, token, flags, path);
  printf("profile %s\n", result == S_OK ? narrow(path).c_str() : "");
  return result;
}

void print_folder_lookups() {
  real_get_folder_path = system_calls.get_folder_path;
  system_calls.get_folder_path = printing_get_folder_path;
}

}  // namespace

SELF_CASE("extract") {
  print_folder_lookups();
  static std::string data = fixture_data(environment_value(L"TRAVEK_TEST_FIXTURE"));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  extract_entries();
  printf("main %s\n", narrow(main_dll_path).c_str());
}

// As the parent does it: the target directory is made first, so a failure
// removes it.
SELF_CASE("make_and_extract") {
  static std::string data = fixture_data(environment_value(L"TRAVEK_TEST_FIXTURE"));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  create_target_directory(target_directory);
  extract_entries();
  puts("extracted");
}

SELF_CASE("record_main_dll_path") {
  static std::string data = fixture_data(environment_value(L"TRAVEK_TEST_FIXTURE"));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  record_main_dll_path();
  printf("main %s\n", narrow(main_dll_path).c_str());
}

// Every entry ends as a byte-identical file; the levels of a first entry are
// made once the walk has climbed to an existing level, above which the
// profile directory is asked for once.
TEST_CASE("entries are unpacked below a target directory that does not exist yet") {
  std::wstring target = scratch_path(L"tree");
  ProcessResult result;
  std::vector<std::string> lines = run_lines("extract", L"tree", target, &result);
  CHECK(result.exit_code == 0);
  CHECK(result.standard_error == "");
  CHECK(files_below(target) == expected_files(fixture_entries(L"tree")));
  CHECK(directories_below(target) == std::set<std::wstring>{L"a", L"a\\b", L"c"});
  std::string t = narrow(target);
  REQUIRE(lines.size() == 2);
  CHECK(lines[0].rfind("profile ", 0) == 0);  // the profile directory
  CHECK(lines[0] != "profile ");
  CHECK(lines[1] == "main " + t + "\\a\\b\\main.dll");
  remove_tree(target);
}

// A large payload is decoded block by block into the ring, where the
// decompressor's window lives: blocks of every size, matches a window back
// and a stream twice the ring end as exact files.
TEST_CASE("a stream longer than the ring is unpacked exactly, in blocks of every size") {
  for (const wchar_t *fixture : {L"wraps_small_blocks", L"wraps_whole_blocks", L"wraps_raw_blocks"}) {
    CAPTURE(narrow(fixture));
    std::wstring target = scratch_path(L"wraps");
    ProcessResult result;
    run_lines("extract", fixture, target, &result);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_error == "");
    CHECK(files_below(target) == expected_files(fixture_entries(L"wraps")));
    remove_tree(target);
  }
}

// The child reads only the first name and keeps its target path.
TEST_CASE("the child instance records the first entry's target path") {
  std::wstring target = scratch_path(L"child");
  struct Row {
    const wchar_t *fixture;
    unsigned long exit_code;
    std::string line;
  };
  const Row rows[] = {
      {L"tree", 0, "main " + narrow(target) + "\\a\\b\\main.dll"},
      {L"no_entries", 2, "Error, couldn't decode attached data."},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.fixture));
    ProcessResult result;
    CHECK(run_lines("record_main_dll_path", row.fixture, target, &result) == std::vector<std::string>{row.line});
    CHECK(result.exit_code == row.exit_code);
    CHECK(!is_directory(target));  // the child writes nothing
  }
}

// A failing entry ends the run with its one line and exit code 2, and the
// partial target directory goes.
TEST_CASE("extraction failures end with their line and exit code 2") {
  struct Row {
    const wchar_t *fixture;
    std::string output;
    std::wstring error_path;  // below the target; empty: no line on standard error
  };
  const Row rows[] = {
      {L"file_in_the_way", "", L"\\x\\y\\z.txt"},
      // A level and a file of one name fail where the later entry is, as in
      // stream order, even while the writers make the levels.
      {L"big_file_in_the_way", "", L"\\x\\y\\z.txt"},
      {L"big_file_on_a_level", "", L"\\X\\Y"},
      {L"name_1024", "Error, couldn't decode attached data.", L""},
      {L"no_terminator", "Error, couldn't decode attached data.", L""},
      // The frame is checked to its end after the terminator.
      {L"data_after_terminator", "Error, couldn't decode attached data.", L""},
      {L"checksum_mismatch", "Error, couldn't decode attached data.", L""},
      // Behind the frame lie exactly the pad byte 0x00 and the trailer 4 + S.
      {L"second_frame", "Error, couldn't decode attached data.", L""},
      {L"pad_byte_not_zero", "Error, couldn't decode attached data.", L""},
      {L"trailer_off_by_one", "Error, couldn't decode attached data.", L""},
      {L"bytes_after_trailer", "Error, couldn't decode attached data.", L""},
      {L"no_trailer", "Error, couldn't decode attached data.", L""},
      // The same ends of a frame decoded block by block into the ring.
      {L"large_no_terminator", "Error, couldn't decode attached data.", L""},
      {L"large_data_after_terminator", "Error, couldn't decode attached data.", L""},
      {L"large_checksum_mismatch", "Error, couldn't decode attached data.", L""},
      {L"large_second_frame", "Error, couldn't decode attached data.", L""},
      {L"large_no_trailer", "Error, couldn't decode attached data.", L""},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.fixture));
    std::wstring base = scratch_path(L"failure");
    std::wstring target = base + L"\\target";
    ProcessResult result;
    std::vector<std::string> lines = run_lines("make_and_extract", row.fixture, target, &result);
    CHECK(result.exit_code == 2);
    CHECK(lines == (row.output.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.output}));
    std::vector<std::string> error;
    if (!row.error_path.empty())
      error = {"Error, failed to open '" + narrow(target + row.error_path) + "' for writing."};
    CHECK(output_lines(result.standard_error) == error);
    CHECK(folder_entries(base).empty());
    remove_tree(base);
  }
}

// The launcher keeps the entry name rules as the packer does: the shared
// rows, run here on the launcher's own units.
TEST_CASE("the entry name rules sort names as the shared rows say") { check_entry_name_rows<wchar_t>(); }

// A name the rules refuse is a decode failure before anything is written for
// it, so no name reaches outside the target directory: a climbing name after
// the main DLL, and a drive name in the main DLL's place.
TEST_CASE("entry names that could leave the target directory are refused") {
  struct Row {
    const wchar_t *name;
    const wchar_t *fixture;
  };
  const Row rows[] = {{L"sub\\..\\..\\escaped.txt", L"bad_name"}, {L"C:\\escaped.txt", L"bad_first_name"}};
  for (const auto &[name, fixture] : rows) {
    CAPTURE(narrow(name));
    CAPTURE(narrow(fixture));
    REQUIRE(entry_name_problem(name, wcslen(name)) != EntryNameProblem::kNone);
    std::wstring base = scratch_path(L"names");
    std::wstring target = base + L"\\box\\target";
    ProcessResult result =
        run_self_case("make_and_extract", {std::wstring(L"TRAVEK_TEST_FIXTURE=") + fixture,
                                           L"TRAVEK_TEST_TARGET=" + target, std::wstring(L"TRAVEK_TEST_NAME=") + name});
    CHECK(result.exit_code == 2);
    CHECK(output_lines(result.standard_output) == std::vector<std::string>{"Error, couldn't decode attached data."});
    CHECK(result.standard_error == "");
    CHECK(files_below(base).empty());
    CHECK(!path_exists(target));
    remove_tree(base);
  }
}

TEST_CASE("a name of 1023 units is unpacked") {
  std::wstring target = scratch_path(L"long");
  ProcessResult result;
  run_lines("extract", L"name_1023", target, &result);
  CHECK(result.exit_code == 0);
  CHECK(files_below(target) == expected_files(fixture_entries(L"name_1023")));
  remove_tree(target);
}

namespace {

// The seam for the duplicates table: the first file of a name that comes
// again holds its first write until the later entry's file is made, or for
// 300 ms; an unpacking that let both be in flight at once would mix them.
std::mutex duplicate_lock;
std::set<std::wstring> created_paths;
std::map<HANDLE, std::wstring> first_of_name;
std::atomic<bool> name_made_again{false};
HANDLE(WINAPI *plain_create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL(WINAPI *plain_write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

std::wstring folded(const wchar_t *path) {
  std::wstring text = path;
  for (wchar_t &unit : text) unit = static_cast<wchar_t>(towupper(unit));
  return text;
}

HANDLE WINAPI holding_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model) {
  HANDLE file = plain_create_file(path, access, share, security, disposition, flags, model);
  DWORD error = GetLastError();  // the caller looks at it: kept across the bookkeeping
  {
    std::lock_guard<std::mutex> guard(duplicate_lock);
    if (!created_paths.insert(folded(path)).second) {
      name_made_again.store(true);
    } else if (file != INVALID_HANDLE_VALUE) {
      first_of_name[file] = folded(path);
    }
  }
  SetLastError(error);
  return file;
}

BOOL WINAPI holding_write_file(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
  bool hold = false;
  {
    std::lock_guard<std::mutex> guard(duplicate_lock);
    auto found = first_of_name.find(file);
    if (found != first_of_name.end()) {
      hold = true;
      first_of_name.erase(found);
    }
  }
  for (int waited = 0; hold && !name_made_again.load() && waited < 300; waited += 5) Sleep(5);
  return plain_write_file(file, data, bytes, written, overlapped);
}

}  // namespace

SELF_CASE("extract_holding_first_writes") {
  plain_create_file = system_calls.create_file;
  plain_write_file = system_calls.write_file;
  system_calls.create_file = holding_create_file;
  system_calls.write_file = holding_write_file;
  static std::string data = fixture_data(environment_value(L"TRAVEK_TEST_FIXTURE"));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  extract_entries();
}

// Entries of one name are written in stream order, however the writers
// share the entries out: the later entry wins, also when the earlier one is
// still being written, and for names the system takes as one file.
TEST_CASE("a later entry of a name already written wins, across the writer threads") {
  struct Row {
    const char *rule;
    const wchar_t *fixture;
    std::map<std::wstring, std::string> expected;  // empty: the entries, later ones replacing earlier ones
  };
  const Row rows[] = {
      {"the earlier file is still being written", L"dup_while_written", {}},
      {"three entries of one name, a large one between two small", L"dup_three_times", {}},
      {"seven names taking turns over 120 entries", L"dup_interleaved", {}},
      {"the same name in another ASCII case keeps the first spelling",
       L"dup_by_case",
       {{L"main.dll", pattern_bytes(2 << 20, 13)}, {L"Dir\\Case.txt", "the later, by another case"}}},
      {"a short-name shape and a name beyond ASCII", L"dup_wildcards", {}},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    std::wstring target = scratch_path(L"dup");
    ProcessResult result;
    run_lines("extract_holding_first_writes", row.fixture, target, &result);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_error == "");
    CHECK(files_below(target) == (row.expected.empty() ? expected_files(fixture_entries(row.fixture)) : row.expected));
    remove_tree(target);
  }
}

namespace {

// The seam for the failure table: the entry files "first.bin" and
// "later.bin" fail or stall as TRAVEK_TEST_FAILURE says, and each step of
// "later.bin" is marked so that "first.bin" can wait until another writer
// has reached it.
std::wstring failure_setup;
HANDLE first_file = INVALID_HANDLE_VALUE;
HANDLE later_file = INVALID_HANDLE_VALUE;
std::atomic<int> later_step{0};  // 1: created, 2: writing, 3: its write failed
HANDLE(WINAPI *real_create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
BOOL(WINAPI *real_write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

bool ends_with(const wchar_t *path, const wchar_t *leaf) {
  size_t length = wcslen(path), leaf_length = wcslen(leaf);
  return length >= leaf_length && wcscmp(path + length - leaf_length, leaf) == 0;
}

bool setup_has(const wchar_t *step) { return failure_setup.find(step) != std::wstring::npos; }

void wait_for_later_step(int step) {
  for (int waited = 0; later_step.load() < step && waited < 10000; waited += 5) Sleep(5);
}

HANDLE WINAPI failing_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model) {
  if (ends_with(path, L"\\first.bin") && setup_has(L"first_create")) {
    wait_for_later_step(3);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (ends_with(path, L"\\later.bin") && setup_has(L"later_create")) {
    later_step.store(3);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = real_create_file(path, access, share, security, disposition, flags, model);
  if (ends_with(path, L"\\first.bin")) first_file = file;
  if (ends_with(path, L"\\later.bin")) {
    later_file = file;
    if (later_step.load() < 1) later_step.store(1);
  }
  return file;
}

BOOL WINAPI failing_write_file(HANDLE file, LPCVOID data, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == first_file && setup_has(L"first_write")) {
    wait_for_later_step(setup_has(L"later_write") || setup_has(L"later_create") ? 3 : 2);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (file == later_file) {
    if (setup_has(L"later_write")) {
      later_step.store(3);
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    if (later_step.load() < 2) later_step.store(2);
    Sleep(200);  // still being written while the earlier entry fails
  }
  return real_write_file(file, data, bytes, written, overlapped);
}

}  // namespace

SELF_CASE("make_and_extract_failing") {
  failure_setup = environment_value(L"TRAVEK_TEST_FAILURE");
  real_create_file = system_calls.create_file;
  real_write_file = system_calls.write_file;
  system_calls.create_file = failing_create_file;
  system_calls.write_file = failing_write_file;
  static std::string data = fixture_data(environment_value(L"TRAVEK_TEST_FIXTURE"));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  create_target_directory(target_directory);
  extract_entries();
  puts("extracted");
}

// The first failure in stream order is the one reported, even when a later
// entry, on another writer, failed first or is still being written; the
// partial directory goes.
TEST_CASE("the first failing entry in stream order is reported while later ones are written") {
  struct Row {
    const char *rule;
    const wchar_t *fixture;
    const wchar_t *setup;
    std::string output;       // the line on standard output, if any
    std::string error_start;  // the start of the line on standard error, if any
  };
  const std::string write_line = "Error, couldn't unpack file to target path. ([Error 112] ";
  const Row rows[] = {
      {"a write fails while a later entry is being written", L"first_fails", L"first_write", "", write_line},
      {"a write fails after a later entry's file could not be made", L"first_fails", L"first_write later_create", "",
       write_line},
      {"a file cannot be made after a later entry's write failed", L"first_fails", L"first_create later_write", "",
       "Error, failed to open '"},
      {"a write fails before the stream turns out corrupt", L"first_fails_then_corrupt", L"first_write", "",
       write_line},
      {"a write fails while a later small entry is being finished", L"first_fails_small_later", L"first_write", "",
       write_line},
      {"a file cannot be made after a later small entry's write failed at the finisher", L"first_fails_small_later",
       L"first_create later_write", "", "Error, failed to open '"},
      {"without a failing file the corrupt stream is what is reported", L"first_fails_then_corrupt", L"",
       "Error, couldn't decode attached data.", ""},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    std::wstring base = scratch_path(L"first_failure");
    std::wstring target = base + L"\\target";
    ProcessResult result =
        run_self_case("make_and_extract_failing",
                      {std::wstring(L"TRAVEK_TEST_FIXTURE=") + row.fixture, L"TRAVEK_TEST_TARGET=" + target,
                       std::wstring(L"TRAVEK_TEST_FAILURE=") + row.setup});
    CHECK(result.exit_code == 2);
    CHECK(output_lines(result.standard_output) ==
          (row.output.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.output}));
    std::vector<std::string> error = output_lines(result.standard_error);
    if (row.error_start.empty()) {
      CHECK(error.empty());
    } else {
      REQUIRE(error.size() == 1);
      CHECK(error[0].rfind(row.error_start, 0) == 0);
      if (row.error_start.rfind("Error, failed to open", 0) == 0)
        CHECK(error[0] == "Error, failed to open '" + narrow(target) + "\\first.bin' for writing.");
    }
    CHECK(folder_entries(base).empty());
    remove_tree(base);
  }
}

namespace {

// Deeper and wider than the known directories' slots, then back to levels
// whose slots went to later ones.
std::vector<PayloadEntry> level_entries(bool large) {
  std::vector<PayloadEntry> entries{{L"main.dll", large ? pattern_bytes(2 << 20, 25) : "MZ"}};
  std::wstring deep;
  for (int level = 0; level < 12; ++level) {
    deep += L"l" + std::to_wstring(level) + L"\\";
    entries.push_back({deep + L"f.txt", "deep " + std::to_string(level)});
  }
  for (int level = 0; level < 12; ++level) {
    entries.push_back({L"w" + std::to_wstring(level) + L"\\f.txt", "wide " + std::to_string(level)});
  }
  entries.push_back({L"l0\\l1\\l2\\again.txt", "revisited, three levels"});
  entries.push_back({L"w0\\again.txt", "revisited, wide"});
  entries.push_back({deep + L"again.txt", "revisited, twelve levels"});
  entries.push_back({L"w3\\new\\again.txt", "a new level below a revisited one"});
  entries.push_back({L"l0\\l1\\f.txt", "a file written again"});
  return entries;
}

}  // namespace

// As the parent does it, into a directory it made: nothing below it is the
// profile directory. A small payload unpacks without the heap.
SELF_CASE("extract_levels") {
  print_folder_lookups();
  bool large = environment_value(L"TRAVEK_TEST_FIXTURE") == L"large";
  static std::string data = attached_data(compress_frame(entry_stream(level_entries(large))));
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  create_target_directory(target_directory);
  if (!large) system_calls.allocate = [](size_t) -> void * { return nullptr; };
  extract_entries();
  puts("extracted");
}

// Every file lands where its name says, however many levels the names have
// and however often they come back to a level, whether the main thread or the
// writers make the levels; the profile directory is never asked for.
TEST_CASE("files land in their directories across more levels than the known directories hold") {
  REQUIRE(12 > kKnownDirectorySlots);
  for (bool large : {false, true}) {
    CAPTURE(large);
    std::wstring target = scratch_path(L"levels");
    ProcessResult result;
    std::vector<std::string> lines = run_lines("extract_levels", large ? L"large" : L"small", target, &result);
    CHECK(result.exit_code == 0);
    CHECK(result.standard_error == "");
    CHECK(lines == std::vector<std::string>{"extracted"});
    CHECK(files_below(target) == expected_files(level_entries(large)));
    remove_tree(target);
  }
}

SELF_CASE("create_target_directory") {
  use_target_directory(environment_value(L"TRAVEK_TEST_TARGET"));
  create_target_directory(target_directory);
  printf("%d %s\n", unpack_directory_owned.load(), narrow(unpack_directory).c_str());
}

// Only a directory this run made itself is used: an existing one is refused
// with its contents untouched.
TEST_CASE("the target directory is made afresh") {
  std::wstring base = scratch_path(L"fresh");
  std::wstring target = base + L"\\p\\q\\target";
  ProcessResult result = run_self_case("create_target_directory", {L"TRAVEK_TEST_TARGET=" + target});
  CHECK(result.exit_code == 0);
  CHECK(output_lines(result.standard_output) == std::vector<std::string>{"1 " + narrow(target)});
  CHECK(result.standard_error == "");
  CHECK(is_directory(target));

  make_file(target + L"\\keep\\kept.txt", "kept");
  result = run_self_case("create_target_directory", {L"TRAVEK_TEST_TARGET=" + target});
  CHECK(result.exit_code == 2);
  CHECK(result.standard_output == "");
  CHECK(output_lines(result.standard_error) ==
        std::vector<std::string>{"Error, couldn't create target directory '" + narrow(target) + "'."});
  CHECK(files_below(target) == std::map<std::wstring, std::string>{{L"keep\\kept.txt", "kept"}});
  remove_tree(base);
}

// Rule: the descriptor the directory is made with grants the current user
// alone full access, inherited below it, and takes nothing from the folder
// above; where kernelbase lacks the security functions (before Windows 8),
// advapi32's make the same one. A directory made with it passes the kept
// directory's trust check, whose functions come the same way.
TEST_CASE("the target directory is for the current user alone") {
  struct Row {
    const char *what;
    bool kernelbase_has_them;
  };
  const Row rows[] = {{"kernelbase's functions", true}, {"advapi32's functions", false}};
  for (const Row &row : rows) {
    CAPTURE(row.what);
    if (!row.kernelbase_has_them)
      system_calls.find_kernelbase_function = [](const char *) -> void * { return nullptr; };
    UserOnlySecurity security;
    REQUIRE(build_user_only_security(&security));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    REQUIRE(GetSecurityDescriptorControl(&security.descriptor, &control, &revision));
    CHECK((control & SE_DACL_PROTECTED) != 0);
    BOOL present = FALSE, defaulted = FALSE;
    ACL *acl = nullptr;
    REQUIRE(GetSecurityDescriptorDacl(&security.descriptor, &present, &acl, &defaulted));
    REQUIRE(present);
    REQUIRE(acl != nullptr);
    CHECK(IsValidAcl(acl));
    REQUIRE(acl->AceCount == 1);
    ACCESS_ALLOWED_ACE *ace = nullptr;
    REQUIRE(GetAce(acl, 0, reinterpret_cast<void **>(&ace)));
    CHECK(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE);
    CHECK(ace->Header.AceFlags == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    CHECK(ace->Mask == FILE_ALL_ACCESS);

    HANDLE token = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) unsigned char user[256];
    DWORD needed = 0;
    REQUIRE(GetTokenInformation(token, TokenUser, user, sizeof user, &needed));
    CloseHandle(token);
    CHECK(EqualSid(reinterpret_cast<TOKEN_USER *>(user)->User.Sid, &ace->SidStart));

    std::wstring directory = scratch_path(L"user_only");
    remove_tree(directory);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &security.descriptor, FALSE};
    REQUIRE(CreateDirectoryW(directory.c_str(), &attributes));
    HANDLE opened =
        CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    REQUIRE(opened != INVALID_HANDLE_VALUE);
    CHECK(check_directory_trust(opened) == DirectoryTrust::kTrusted);
    CloseHandle(opened);
    remove_tree(directory);
    system_calls = real_system_calls();
  }
}

SELF_CASE("build_target_path") {
  size_t units = static_cast<size_t>(_wtoi(environment_value(L"TRAVEK_TEST_UNITS").c_str()));
  std::wstring name(1000, L'n');
  static std::string data = attached_data(compress_frame(entry_stream({{name, "MZ"}})));
  std::wstring directory = L"C:\\" + std::wstring(units - name.size() - 1 - 3, L'd');
  wcscpy(target_directory, directory.c_str());
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  record_main_dll_path();
  printf("%zu\n", wcslen(main_dll_path));
}

// The target path fills its buffer up to the terminating unit, never past it.
TEST_CASE("a target path of 4095 units fits and one more ends the process") {
  ProcessResult result = run_self_case("build_target_path", {L"TRAVEK_TEST_UNITS=4095"});
  CHECK(result.exit_code == 0);
  CHECK(output_lines(result.standard_output) == std::vector<std::string>{"4095"});
  result = run_self_case("build_target_path", {L"TRAVEK_TEST_UNITS=4096"});
  CHECK(result.exit_code == kGuardExitCode);
  CHECK(result.standard_output == "");
  CHECK(result.standard_error == "");
}
