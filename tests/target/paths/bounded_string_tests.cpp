#include <doctest/doctest.h>

#include <string>

#include "base/bounded_string.h"
#include "tests/target/support/self_case.h"

namespace {

struct AppendCase {
  size_t capacity;
  const wchar_t *before;
  const char *text;
  const wchar_t *after;
};

// An append that fits leaves the old content, the new text and one NUL.
const AppendCase kFittingAppends[] = {
    {5, L"abcd", "", L"abcd"}, {1, L"", "", L""},       {5, L"12", "34", L"1234"},
    {5, L"", "1234", L"1234"}, {8, L"a", "bc", L"abc"},
};

// Sentinels after the capacity show that nothing is written past it.
constexpr wchar_t kSentinel = L'#';

}  // namespace

TEST_CASE("an append that fits adds the text after the content") {
  for (const AppendCase &row : kFittingAppends) {
    CAPTURE(row.capacity);
    CAPTURE(row.text);
    std::wstring text = widen(row.text);
    wchar_t narrow_buffer[16], wide_buffer[16];
    for (wchar_t *buffer : {narrow_buffer, wide_buffer}) {
      std::fill(buffer, buffer + 16, kSentinel);
      wcscpy(buffer, row.before);
    }
    append_narrow_string(narrow_buffer, row.text, row.capacity);
    append_wide_string(wide_buffer, text.c_str(), row.capacity);
    for (wchar_t *buffer : {narrow_buffer, wide_buffer}) {
      CHECK(std::wstring(buffer) == row.after);
      CHECK(buffer[row.capacity] == kSentinel);
    }
  }
}

namespace {

// Appends that must end the process, each a self case of its own name.
struct EndingAppend {
  const char *name;
  SelfCaseFunction append;
};

// A text that does not fit with its NUL, and a null text, end the process.
const EndingAppend kEndingAppends[] = {
    {"narrow_append_past_capacity",
     [] {
       wchar_t buffer[6] = L"abcd";
       append_narrow_string(buffer, "e", 5);
     }},
    {"wide_append_past_capacity",
     [] {
       wchar_t buffer[6] = L"abcd";
       append_wide_string(buffer, L"e", 5);
     }},
    {"narrow_append_to_capacity_one",
     [] {
       wchar_t buffer[1] = L"";
       append_narrow_string(buffer, "x", 1);
     }},
    {"wide_append_to_capacity_one",
     [] {
       wchar_t buffer[1] = L"";
       append_wide_string(buffer, L"x", 1);
     }},
    {"wide_append_of_null",
     [] {
       wchar_t buffer[8] = L"";
       append_wide_string(buffer, nullptr, 8);
     }},
    {"append_to_buffer_without_nul",
     [] {
       wchar_t buffer[4] = {L'a', L'b', L'c', L'd'};
       append_wide_string(buffer, L"", 4);
     }},
};

const bool kEndingAppendsRegistered = [] {
  for (const EndingAppend &row : kEndingAppends) SelfCaseRegistration(row.name, row.append);
  return true;
}();

}  // namespace

TEST_CASE("an append that does not fit ends the process") {
  REQUIRE(kEndingAppendsRegistered);
  for (const EndingAppend &row : kEndingAppends) {
    CAPTURE(row.name);
    ProcessResult result = run_self_case(row.name);
    CHECK(result.exit_code == kGuardExitCode);
    CHECK(result.standard_output.empty());
    CHECK(result.standard_error.empty());
  }
}

TEST_CASE("format_wide writes within its capacity") {
  wchar_t buffer[16];
  std::fill(buffer, buffer + 16, kSentinel);
  CHECK(format_wide(buffer, 16, L"%06ld", 42L) == 6);
  CHECK(std::wstring(buffer) == L"000042");

  CHECK(format_wide(nullptr, 0, L"%06ld", 42L) == -1);

  wchar_t wide_number[32];
  CHECK(format_wide(wide_number, 32, L"%lld", 133000000000000000LL) == 18);
  CHECK(std::wstring(wide_number) == L"133000000000000000");

  // Exactly the capacity leaves no room for the NUL; more is cut. Both are -1
  // with a NUL at the last unit and nothing written after it.
  for (size_t capacity : {6, 4, 1}) {
    CAPTURE(capacity);
    std::fill(buffer, buffer + 16, kSentinel);
    CHECK(format_wide(buffer, capacity, L"%06ld", 42L) == -1);
    CHECK(buffer[capacity - 1] == L'\0');
    CHECK(buffer[capacity] == kSentinel);
  }
  std::fill(buffer, buffer + 16, kSentinel);
  CHECK(format_wide(buffer, 7, L"%06ld", 42L) == 6);
  CHECK(std::wstring(buffer) == L"000042");
  CHECK(buffer[7] == kSentinel);
}
