#include "paths/run_identity.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/system_values.h"

namespace {

constexpr size_t kMicrosecondsPerSecond = 1000000;

constexpr wchar_t kRandomAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint64_t read_system_time() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return file_time_ticks(now);
}

bool in_random_alphabet(wchar_t unit) { return unit != L'\0' && wcschr(kRandomAlphabet, unit) != nullptr; }

bool value_has_shape(const wchar_t *value, directory_spec_rules::TokenShape shape) {
  using directory_spec_rules::ValueUnits;
  size_t length = wcslen(value);
  if (length < shape.fewest || length > shape.most) return false;
  const wchar_t *unit = value;
  if (shape.units == ValueUnits::kDigitsAfterOptionalMinus && *unit == L'-') ++unit;
  if (*unit == L'\0') return false;
  for (; *unit != L'\0'; ++unit) {
    bool fits = shape.units == ValueUnits::kBase64Url ? in_random_alphabet(*unit) : (*unit >= L'0' && *unit <= L'9');
    if (!fits) return false;
  }
  return true;
}

// The process id as the system hands it out, and the start time as made here.
constexpr uint64_t kLargestProcessId = 0xFFFFFFFFu;
constexpr uint64_t kLargestStartTime = 0x7FFFFFFFFFFFFFFFull;

bool value_in_range(directory_spec_rules::TokenId id, const wchar_t *value) {
  uint64_t number = 0;
  if (id == directory_spec_rules::TokenId::kProcessId) return read_decimal_value(value, kLargestProcessId, &number);
  if (id == directory_spec_rules::TokenId::kStartTime) {
    return read_decimal_value(value[0] == L'-' ? value + 1 : value, kLargestStartTime, &number);
  }
  return true;
}

}  // namespace

bool read_decimal_value(const wchar_t *value, uint64_t max, uint64_t *number) {
  if (value[0] == L'\0') return false;
  uint64_t sum = 0;
  for (const wchar_t *unit = value; *unit != L'\0'; ++unit) {
    if (*unit < L'0' || *unit > L'9') return false;
    uint64_t digit = static_cast<uint64_t>(*unit - L'0');
    if (sum > (max - digit) / 10) return false;
    sum = sum * 10 + digit;
  }
  *number = sum;
  return true;
}

bool inherited_identity_in_alphabet() {
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.variable == nullptr) continue;
    // Empty or unreadable reads as not set, as everywhere.
    wchar_t *value = get_environment_value(token.variable);
    if (value == nullptr) continue;
    bool fits = value_has_shape(value, token.shape) && value_in_range(token.id, value);
    free(value);
    if (!fits) return false;
  }
  return true;
}

// The parent's id comes through verbatim, leading zeros included, so both
// instances name the same directory; anything but digits means the variable
// was not written by a parent instance.
void append_process_id(const directory_spec_rules::Token &token, wchar_t *output, size_t capacity) {
  wchar_t *inherited = get_environment_value(token.variable);
  if (inherited != nullptr) {
    for (const wchar_t *unit = inherited; *unit != L'\0'; ++unit) {
      if (!iswctype(*unit, _DIGIT)) silent_guard();
    }
    append_wide_string(output, inherited, capacity);
    free(inherited);
    return;
  }
  char own_id[128];
  snprintf(own_id, sizeof own_id, "%ld", static_cast<long>(GetCurrentProcessId()));
  append_narrow_string(output, own_id, capacity);
}

void make_start_time(wchar_t (&value)[kRunIdentityValueUnits]) {
  format_wide(value, kRunIdentityValueUnits, L"%lld", static_cast<long long>(read_system_time()));
}

void make_time_microseconds(wchar_t (&value)[kRunIdentityValueUnits]) {
  long microseconds = static_cast<long>((read_system_time() / 10) % kMicrosecondsPerSecond);
  format_wide(value, kRunIdentityValueUnits, L"%06ld", microseconds);
}

void make_random_text(wchar_t (&value)[kRunIdentityValueUnits]) {
  uint8_t bytes[kRandomBytes];
  fill_random_bytes(bytes);
  encode_random_text(bytes, value);
}

// A value made here is stored before it is used, so later expansions in this
// process and in a child started afterwards find the same one.
void append_run_identity_value(const directory_spec_rules::Token &token,
                               void (*make_value)(wchar_t (&)[kRunIdentityValueUnits]), wchar_t *output,
                               size_t capacity) {
  if (token.variable == nullptr) silent_guard();  // not a run-identity row
  wchar_t *inherited = get_environment_value(token.variable);
  if (inherited != nullptr) {
    append_wide_string(output, inherited, capacity);
    free(inherited);
    return;
  }
  wchar_t value[kRunIdentityValueUnits];
  value[0] = L'\0';
  make_value(value);
  set_environment_value(token.variable, value);
  append_wide_string(output, value, capacity);
}

// The seed mixes the counter with a stack address (moved by address space
// layout randomization) and the process id.
void fill_random_bytes(uint8_t bytes[kRandomBytes]) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  uint64_t mixed = static_cast<uint64_t>(counter.QuadPart) ^ reinterpret_cast<uintptr_t>(&counter);
  uint32_t seed =
      static_cast<uint32_t>(mixed) ^ static_cast<uint32_t>(mixed >> 32) ^ static_cast<uint32_t>(GetCurrentProcessId());
  fill_random_bytes_from_seed(seed, bytes);
}

// xorshift32 (13, 17, 5); its state must never be 0.
void fill_random_bytes_from_seed(uint32_t seed, uint8_t bytes[kRandomBytes]) {
  uint32_t state = seed == 0 ? 1 : seed;
  for (size_t index = 0; index < kRandomBytes; ++index) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[index] = static_cast<uint8_t>(state);
  }
}

// base64url without padding: 64 bits and two zero bits in eleven groups of six.
void encode_random_text(const uint8_t bytes[kRandomBytes], wchar_t text[kRandomTextUnits]) {
  uint64_t bits = 0;
  for (size_t index = 0; index < kRandomBytes; ++index) bits = (bits << 8) | bytes[index];
  for (size_t group = 0; group < 10; ++group) text[group] = kRandomAlphabet[(bits >> (58 - 6 * group)) & 63];
  text[10] = kRandomAlphabet[(bits & 15) << 2];
  text[11] = L'\0';
}
