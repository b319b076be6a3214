/*
 * Checks the attached data reader against streams built in memory, once for the bytes it delivers
 * and once for the way it fails. The delivery test runs in the test process: it opens a stream,
 * reads it in chosen piece sizes, closes it and compares the result with the start of the original
 * content. A failing read ends the process, so each failure row runs in a child process. The row
 * reaches the child through two environment variables, one choosing the stream and the other a
 * replaced system call, and comes back as an exit code and output.
 */
#include <doctest/doctest.h>

#include <stdlib.h>
#include <zstd.h>

#include "base/platform.h"
#include "base/system_calls.h"
#include "payload/attached_data_reader.h"
#include "tests/target/payload/fixtures.h"
#include "tests/target/support/self_case.h"

namespace {

constexpr size_t kWindow = kOutputWindowBytes;

// The calls pass no handle between them, so each stream is closed here before the next row opens
// its own.
std::string read_in_pieces(const std::string &data, const std::vector<size_t> &pieces) {
  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  std::string got;
  for (size_t piece : pieces) {
    std::string part(piece, '\0');
    read_attached_data(part.data(), piece);
    got += part;
  }
  close_attached_data();
  return got;
}

}  // namespace

// Every read delivers exactly the next bytes, whatever the window holds and
// however the decoded bytes are spread over decompressor calls.
TEST_CASE("reads deliver the stream in order across window refills") {
  // The longest row reads 5 + 3 * kWindow + 995 bytes, which is exactly this content; a row that
  // asked for more would run past the frame.
  const std::string content = pattern_bytes(3 * kWindow + 1000, 1);
  const std::string streamed = compress_frame(content, {.level = 1});
  const std::string attached = attached_data(streamed);
  // Input that ends right after two blocks of 100,000 bytes, the second of
  // which does not fit in the first window.
  const std::string two_blocks = "KAY" + raw_block_frame(content, 17, 100000).substr(0, 6 + 2 * (3 + 100000));
  struct Row {
    const char *rule;
    std::string data;
    std::vector<size_t> pieces;
  };
  const Row rows[] = {
      {"a first read of one byte", attached, {1}},
      {"a 2-byte read with one byte left takes it and one from the refill", attached, {kWindow - 1, 2, 1000}},
      {"a 32,768-byte read with 10 bytes left takes them and 32,758 more", attached, {kWindow - 10, 32768, 7}},
      {"a read larger than the window spans several refills", attached, {5, 3 * kWindow, 995}},
      {"raw blocks of a whole window each",
       attached_data(raw_block_frame(content, 17)),
       {kWindow - 1, 2, kWindow - 10, 32768}},
      {"an empty frame first: a call that produces nothing is followed by another",
       attached_data(compress_frame("") + streamed),
       {2, kWindow}},
      {"a skippable frame first produces nothing either",
       attached_data(skippable_frame("padding") + streamed),
       {8, kWindow}},
      {"the largest window the default limit accepts (2^27)",
       attached_data(raw_block_frame(content, 27)),
       {kWindow + 3}},
      // With the input used up, a call that filled the window may still hold bytes.
      {"decoded bytes held back when the input is used up are still handed out", two_blocks, {200000}},
  };
  for (const Row &row : rows) {
    CAPTURE(row.rule);
    size_t total = 0;
    for (size_t piece : row.pieces) total += piece;
    std::string got = read_in_pieces(row.data, row.pieces);
    // The pieces need not reach the end of the stream, so only the prefix they cover is compared:
    // {5, 3 * kWindow, 995} covers it all, {1} a single byte.
    CHECK(got == content.substr(0, total));
  }
}

SELF_CASE("reader_failure") {
  std::wstring fixture = environment_value(L"TRAVEK_TEST_FIXTURE");
  const std::string content = pattern_bytes(200000, 2);
  // Static, so the bytes stay in place after this function returns; the stream is not closed here.
  static std::string data;
  size_t wanted = content.size();
  // A valid frame follows each misspelt header, so only the one wrong letter can cause the
  // failure.
  if (fixture == L"header_lower_k") data = "kAY" + compress_frame(content);
  if (fixture == L"header_lower_a") data = "KaY" + compress_frame(content);
  if (fixture == L"header_lower_y") data = "KAy" + compress_frame(content);
  if (fixture == L"header_short") data = "KA";
  if (fixture == L"garbage_after_header") data = attached_data("this is no zstd frame at all");
  if (fixture == L"truncated") {
    std::string frame = compress_frame(content);
    // The header is right and the frame starts well, but the input runs out halfway through it.
    data = "KAY" + frame.substr(0, frame.size() / 2);
  }
  if (fixture == L"checksum_mismatch") {
    std::string frame = compress_frame(content, {.checksum = true});
    // With the checksum option a frame ends in its content checksum, so flipping one bit there
    // leaves the blocks decodable and only the final comparison fails.
    frame.back() ^= 0x01;
    data = attached_data(frame);
  }
  if (fixture == L"window_2_28") data = attached_data(raw_block_frame(content, 28));
  if (fixture == L"past_the_frame") {
    data = attached_data(compress_frame(content));
    // 200,001 bytes are wanted of a frame that holds 200,000.
    wanted = content.size() + 1;
  }
  if (fixture == L"past_an_exactly_full_window") {
    // The content fills the window once, so the last wanted byte needs a refill when nothing is
    // left to decode.
    data = attached_data(compress_frame(content.substr(0, kWindow)));
    wanted = kWindow + 1;
  }
  if (fixture == L"valid") data = attached_data(compress_frame(content));

  std::wstring seam = environment_value(L"TRAVEK_TEST_SEAM");
  // Any allocation before the header is tested shows as an abort.
  if (seam == L"no_allocation") {
    // The replacements must be in place before the stream is opened below.
    system_calls.allocate = [](size_t) -> void * { abort(); };
    system_calls.create_decompression_context = []() -> ZSTD_DCtx * { abort(); };
  }
  if (seam == L"window_fails") system_calls.allocate = [](size_t) -> void * { return nullptr; };
  if (seam == L"context_fails") system_calls.create_decompression_context = []() -> ZSTD_DCtx * { return nullptr; };

  open_attached_data_at(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  std::string got(wanted, '\0');
  read_attached_data(got.data(), wanted);
  // Reached only if the reader did not end the process. For past_the_frame it could not print
  // "read all", since substr stops at 200,000 bytes and got holds 200,001.
  puts(got == content.substr(0, wanted) ? "read all" : "read wrong bytes");
}

// A header, memory or decoding failure prints its one line on standard
// output and ends with exit code 2.
TEST_CASE("reader failures end with their line and exit code 2") {
  const std::string header = "Error, couldn't find attached data header.";
  const std::string memory = "Error, couldn't allocate memory.";
  const std::string decode = "Error, couldn't decode attached data.";
  struct Row {
    const wchar_t *fixture;
    const wchar_t *seam;
    std::string line;
    unsigned long exit_code;
  };
  // The header rows pair with no_allocation to prove the order of the checks; the last row shows
  // that the same setup succeeds when nothing is broken.
  const Row rows[] = {
      {L"header_lower_k", L"no_allocation", header, 2},
      {L"header_lower_a", L"no_allocation", header, 2},
      {L"header_lower_y", L"no_allocation", header, 2},
      {L"header_short", L"no_allocation", header, 2},
      {L"valid", L"window_fails", memory, 2},
      {L"valid", L"context_fails", memory, 2},
      {L"garbage_after_header", L"", decode, 2},
      {L"truncated", L"", decode, 2},
      {L"checksum_mismatch", L"", decode, 2},
      {L"window_2_28", L"", decode, 2},
      {L"past_the_frame", L"", decode, 2},
      {L"past_an_exactly_full_window", L"", decode, 2},
      {L"valid", L"", "read all", 0},
  };
  for (const Row &row : rows) {
    CAPTURE(narrow(row.fixture));
    CAPTURE(narrow(row.seam));
    ProcessResult result = run_self_case("reader_failure", {std::wstring(L"TRAVEK_TEST_FIXTURE=") + row.fixture,
                                                            std::wstring(L"TRAVEK_TEST_SEAM=") + row.seam});
    CHECK(result.exit_code == row.exit_code);
    // Comparing the whole list also fails on an extra line or a missing one.
    CHECK(output_lines(result.standard_output) == std::vector<std::string>{row.line});
    CHECK(result.standard_error == "");
  }
}
