// Crafted attached data for the payload tests: entry streams, zstd frames
// made in-process or byte by byte, and scratch directories.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/target/support/files.h"

struct PayloadEntry {
  std::wstring name;
  std::string data;
};

// Names and sizes as the packer writes them; the terminator unless told not to.
std::string entry_stream(const std::vector<PayloadEntry> &entries, bool terminated = true);
// A name of exactly count units, in levels of 200 units that any file
// system takes.
std::wstring name_of_length(size_t count);
// Deterministic bytes that differ at every offset within a window.
std::string pattern_bytes(size_t count, uint32_t seed);

struct FrameOptions {
  int window_log = 0;  // 0: the library's choice
  bool checksum = false;
  int level = 3;
  size_t target_block_bytes = 0;  // compressed blocks of about this size; 0: whole blocks
};
std::string compress_frame(const std::string &content, FrameOptions options = {});
// A frame of raw blocks of block_bytes each whose header asks for
// 2^window_log bytes of window.
std::string raw_block_frame(const std::string &content, int window_log, size_t block_bytes = 131072);
std::string skippable_frame(const std::string &content);
// "KAY", the compressed stream, the pad byte and the trailer.
std::string attached_data(const std::string &compressed);

// The files that the entries leave, later entries replacing earlier ones.
std::map<std::wstring, std::string> expected_files(const std::vector<PayloadEntry> &entries);
// Every file below directory, by its relative name with backslashes.
std::map<std::wstring, std::string> files_below(const std::wstring &directory);
// Every directory below directory, by its relative name with backslashes.
std::set<std::wstring> directories_below(const std::wstring &directory);

// A fresh path below the temporary folder, not made yet.
std::wstring scratch_path(const wchar_t *label);
void make_file(const std::wstring &path, const std::string &data);
bool is_directory(const std::wstring &path);

std::wstring environment_value(const wchar_t *name);
std::vector<std::string> output_lines(const std::string &text);
