#include <doctest/doctest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "image/product.h"
#include "paths/directory_spec.h"
#include "paths/run_identity.h"
#include "tests/target/support/self_case.h"

namespace {

using directory_spec_rules::TokenId;

const char *const kStartVariable = directory_spec_rules::token_of(TokenId::kStartTime).variable;
const char *const kTimeMicrosecondsVariable = directory_spec_rules::token_of(TokenId::kTimeMicroseconds).variable;
const char *const kRandomVariable = directory_spec_rules::token_of(TokenId::kRandom).variable;

void clear_run_identity() {
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.variable != nullptr) set_environment_value(token.variable, nullptr);
  }
}

std::wstring read_value(const char *name) {
  wchar_t *value = get_environment_value(name);
  if (value == nullptr) return L"<not set>";
  std::wstring copy = value;
  free(value);
  return copy;
}

std::wstring expand(const wchar_t *spec) {
  wchar_t buffer[4096];
  REQUIRE(expand_directory_spec(buffer, spec, 4096));
  return buffer;
}

// An empty text has no offending character either, so it is ruled out first.
bool all_digits(const std::wstring &text) {
  return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

}  // namespace

// xorshift32 treats the seed 0 as 1, so both give the same bytes.
TEST_CASE("the generator and its text are fixed by the seed") {
  for (uint32_t seed : {0u, 1u}) {
    CAPTURE(seed);
    uint8_t bytes[kRandomBytes];
    fill_random_bytes_from_seed(seed, bytes);
    // Each byte matches the low eight bits of one xorshift32 step (shifts 13, 17, 5): state 1
    // becomes 0x42021, which gives 0x21, and then 0x4080601, which gives 0x01.
    const uint8_t expected[kRandomBytes] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
    CHECK(std::equal(bytes, bytes + kRandomBytes, expected));
    wchar_t text[kRandomTextUnits];
    encode_random_text(bytes, text);
    CHECK(std::wstring(text) == L"IQHFT9HQGrI");
  }
}

// base64url, most significant bits first, two zero bits after the last byte.
TEST_CASE("random text encodes all 64 bits") {
  // The 64 bits fill ten characters and leave four bits for the eleventh. A last byte of 0xFF
  // leaves 1111, padded to 111100 = 60, which is 8; 0x01 leaves 0001, padded to 000100 = 4, which
  // is E.
  const struct {
    uint8_t bytes[kRandomBytes];
    const wchar_t *text;
  } rows[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, L"AAAAAAAAAAA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, L"__________8"},
      {{0xFB, 0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0, 0}, L"--------AAA"},
      {{0, 0, 0, 0, 0, 0, 0, 0x01}, L"AAAAAAAAAAE"},
  };
  for (const auto &row : rows) {
    wchar_t text[kRandomTextUnits];
    // This mark shows up in the comparison unless the encoder writes the terminator itself.
    text[kRandomTextUnits - 1] = L'#';
    encode_random_text(row.bytes, text);
    CHECK(narrow(text) == narrow(row.text));
  }
}

TEST_CASE("a run identity value is made once and reused") {
  clear_run_identity();
  const std::wstring first = expand(L"{RANDOM}|{TIME_US}|{TIME}|{PID}");
  const std::wstring second = expand(L"{RANDOM}|{TIME_US}|{TIME}|{PID}");
  CHECK(first == second);
  CHECK(expand(L"{RANDOM}{RANDOM}") == read_value(kRandomVariable) + read_value(kRandomVariable));
  CHECK(read_value(kRandomVariable).size() == 11);
  const std::wstring microseconds = read_value(kTimeMicrosecondsVariable);
  CHECK(microseconds.size() == 6);
  CHECK(all_digits(microseconds));
  const std::wstring start = read_value(kStartVariable);
  CHECK(all_digits(start));
  // The value counts 100-nanosecond steps from 1601: 1.3e17 of them are 1.3e10 seconds, or about
  // 412 years.
  CHECK(_wtoi64(start.c_str()) > 130000000000000000LL);  // after the year 2012
  // The process's own id is not stored: only a parent instance writes it.
  CHECK(read_value(kParentVariable) == L"<not set>");
  CHECK(expand(L"{PID}") == std::to_wstring(GetCurrentProcessId()));
  clear_run_identity();
}

// Inherited values are used as they stand; only {PID} is checked.
TEST_CASE("inherited run identity values are used verbatim") {
  clear_run_identity();
  const struct {
    const char *variable;
    const wchar_t *value;
    const wchar_t *spec;
  } rows[] = {
      {kParentVariable, L"000123", L"{PID}"},
      {kStartVariable, L"not a time", L"{TIME}"},
      {kTimeMicrosecondsVariable, L"12", L"{TIME_US}"},
      {kRandomVariable, L"short", L"{RANDOM}"},
  };
  for (const auto &row : rows) {
    CAPTURE(row.variable);
    set_environment_value(row.variable, row.value);
    CHECK(expand(row.spec) == row.value);
  }
  clear_run_identity();
}

TEST_CASE("the target directory leaves its identity in the environment") {
  clear_run_identity();
  set_environment_value(kParentVariable, L"000123");
  const std::wstring directory = expand(travek_target_directory_spec);
  const std::wstring name = directory.substr(directory.rfind(L'\\') + 1);
  CHECK(name == L"onefile_000123_" + read_value(kTimeMicrosecondsVariable) + L"_" + read_value(kRandomVariable));
  CHECK(read_value(kParentVariable) == L"000123");
  CHECK(read_value(kTimeMicrosecondsVariable).size() == 6);
  CHECK(read_value(kRandomVariable).size() == 11);
  // Nothing expanded {TIME} here, and a value is made and stored only when its token comes up.
  CHECK(read_value(kStartVariable) == L"<not set>");
  clear_run_identity();
}

SELF_CASE("print_process_id") {
  wchar_t buffer[64];
  expand_directory_spec(buffer, L"{PID}", 64);
  printf("%ls", buffer);
}

// The id must be all digits: anything else was not written by a parent.
TEST_CASE("an inherited process id with other characters ends the process") {
  // Number parsers such as wcstol would take all of these, at least in part, so the check has to
  // look at every character.
  for (const wchar_t *value : {L" 123", L"+123", L"12a", L"-1"}) {
    CAPTURE(narrow(value));
    ProcessResult result = run_self_case("print_process_id", {std::wstring(L"TRAVEK_ONEFILE_PARENT=") + value});
    CHECK(result.exit_code == kGuardExitCode);
    CHECK(result.standard_output.empty());
    CHECK(result.standard_error.empty());
  }
  ProcessResult zeros = run_self_case("print_process_id", {L"TRAVEK_ONEFILE_PARENT=0042"});
  CHECK(zeros.exit_code == 0);
  CHECK(zeros.standard_output == "0042");
}

SELF_CASE("print_target_directory") {
  wchar_t buffer[4096];
  if (!expand_directory_spec(buffer, travek_target_directory_spec, 4096))
    fail_spec_expansion(travek_target_directory_spec);
  printf("%ls", buffer);
}

// The child inherits the parent's environment and so names the same directory.
TEST_CASE("a child process computes its parent's target directory") {
  clear_run_identity();
  // Plays the parent's part: without this variable the child would put its own id into the name.
  set_environment_value(kParentVariable, std::to_wstring(GetCurrentProcessId()).c_str());
  // Expanding before the child starts stores the microseconds and the random text that the child
  // inherits. In the other order the child would make its own.
  const std::wstring directory = expand(travek_target_directory_spec);
  ProcessResult child = run_self_case("print_target_directory");
  CHECK(child.exit_code == 0);
  CHECK(child.standard_output == narrow(directory));
  // Without the inherited identity the child makes its own.
  ProcessResult stranger = run_self_case(
      "print_target_directory", {L"TRAVEK_ONEFILE_PARENT=", L"TRAVEK_ONEFILE_TIME_US=", L"TRAVEK_ONEFILE_RANDOM="});
  // Empty variables read as not set, so this child falls back on its own id and fresh time and
  // random values.
  CHECK(stranger.exit_code == 0);
  CHECK(stranger.standard_output != narrow(directory));
  clear_run_identity();
}
