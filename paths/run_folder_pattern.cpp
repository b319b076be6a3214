/*
 * Turns the last level of a directory spec into a pattern and tests folder names against it.
 * Building copies literal text, puts one control unit in place of each run-identity token and
 * expands the other tokens at once, so a finished pattern needs no further lookup. Matching walks
 * pattern and name together by recursion, and goes through match_digits wherever a wildcard's
 * length can vary. A pattern is meaningful only when building returned true; after false it may
 * hold a partial result.
 */
#include "paths/run_folder_pattern.h"

#include <string.h>
#include <wchar.h>

#include "format/directory_spec_rules.h"
#include "paths/directory_spec.h"

namespace {

// Units below 0x20 never occur in a spec or a file name, so they stand for
// the run-identity tokens in a pattern.
constexpr wchar_t kAnyProcessId = 1;     // {PID}: 1 to 10 digits
constexpr wchar_t kAnyStartTime = 2;     // {TIME}: 1 to 20 digits, perhaps after a minus
constexpr wchar_t kAnyMicroseconds = 3;  // {TIME_US}: exactly 6 digits
constexpr wchar_t kAnyRandomText = 4;    // {RANDOM}: exactly 11 base64url characters
constexpr size_t kTokenNameUnits = 64;   // longer than any name in the table
constexpr size_t kRandomTextLength = 11;

bool is_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

bool is_random_unit(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || is_digit(unit) || unit == L'-' ||
         unit == L'_';
}

wchar_t wildcard_of(const char *name) {
  if (strcmp(name, "PID") == 0) return kAnyProcessId;
  if (strcmp(name, "TIME") == 0) return kAnyStartTime;
  if (strcmp(name, "TIME_US") == 0) return kAnyMicroseconds;
  // Every run-identity name but the three above ends here, so a further kind in the token table
  // needs its own case.
  return kAnyRandomText;
}

bool has_run_identity_token(const wchar_t *spec, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (spec[i] != L'{') continue;
    size_t end = i + 1;
    while (end < count && spec[end] != L'}' && spec[end] != L'{') ++end;
    // An unclosed or interrupted brace is skipped alone, and the scan resumes one unit later: in
    // "{x{PID}" the second brace still finds PID.
    if (end == count || spec[end] != L'}') continue;
    const directory_spec_rules::TokenName *token = directory_spec_rules::find_token_name(spec + i + 1, end - i - 1);
    if (token != nullptr && token->run_identity) return true;
  }
  return false;
}

bool append_unit(wchar_t (&pattern)[kRunFolderPatternUnits], size_t *length, wchar_t unit) {
  // One unit stays reserved for the NUL, so a pattern holds at most 1023 units.
  if (*length + 1 >= kRunFolderPatternUnits) return false;
  pattern[(*length)++] = unit;
  pattern[*length] = L'\0';
  return true;
}

// Digits from name, between min and max of them, then the rest of the match.
bool match_digits(const wchar_t *pattern, const wchar_t *name, size_t min, size_t max) {
  size_t run = 0;
  while (run < max && is_digit(name[run])) ++run;
  // Tries the longest run first and gives digits back until the rest fits. For {PID}5 and "1235",
  // taking 4 digits leaves nothing for the 5, taking 3 succeeds. With fewer than min digits the
  // loop never runs.
  for (size_t take = run; take >= min && take > 0; --take) {
    if (run_folder_name_matches(pattern, name + take)) return true;
  }
  return false;
}

}  // namespace

bool build_run_folder_pattern(const wchar_t *spec, wchar_t (&pattern)[kRunFolderPatternUnits]) {
  pattern[0] = L'\0';
  size_t spec_length = wcslen(spec);
  size_t level_start = spec_length;
  while (level_start > 0 && !is_separator(spec[level_start - 1])) --level_start;
  if (has_run_identity_token(spec, level_start)) return false;

  size_t length = 0;
  bool any_identity = false;
  for (size_t i = level_start; i < spec_length;) {
    // Also catches a token split by a separator, whose tail starts this level.
    if (spec[i] == L'}') return false;
    if (spec[i] != L'{') {
      if (!append_unit(pattern, &length, spec[i++])) return false;
      continue;
    }
    size_t end = i + 1;
    while (end < spec_length && spec[end] != L'}' && spec[end] != L'{') ++end;
    if (end == spec_length || spec[end] != L'}') return false;
    const directory_spec_rules::TokenName *token = directory_spec_rules::find_token_name(spec + i + 1, end - i - 1);
    if (token == nullptr) return false;
    if (token->run_identity) {
      any_identity = true;
      if (!append_unit(pattern, &length, wildcard_of(token->name))) return false;
    } else {
      // The same in every run of this build, as long as it stays in its level.
      wchar_t token_spec[kTokenNameUnits];
      wchar_t value[kRunFolderPatternUnits];
      // Both braces and the NUL must fit: "{PID}" takes 5 + 1 = 6 units.
      if (end - i + 2 > kTokenNameUnits) return false;
      wmemcpy(token_spec, spec + i, end - i + 1);
      token_spec[end - i + 1] = L'\0';
      if (!expand_directory_spec(value, token_spec, kRunFolderPatternUnits)) return false;
      for (const wchar_t *unit = value; *unit != L'\0'; ++unit) {
        // A separator or colon in the value could lead out of this level.
        if (is_separator(*unit) || *unit == L':' || !append_unit(pattern, &length, *unit)) return false;
      }
    }
    i = end + 1;
  }
  return any_identity;
}

bool run_folder_name_matches(const wchar_t *pattern, const wchar_t *name) {
  switch (*pattern) {
    case L'\0':
      return *name == L'\0';
    case kAnyProcessId:
      return match_digits(pattern + 1, name, 1, 10);
    case kAnyStartTime:
      return match_digits(pattern + 1, name[0] == L'-' ? name + 1 : name, 1, 20);
    case kAnyMicroseconds:
      return match_digits(pattern + 1, name, 6, 6);
    case kAnyRandomText:
      for (size_t i = 0; i < kRandomTextLength; ++i) {
        // The NUL is no random unit, so a short name fails here before anything behind its end is
        // read.
        if (!is_random_unit(name[i])) return false;
      }
      return run_folder_name_matches(pattern + 1, name + kRandomTextLength);
    default:
      // Compares exactly, case included; a name that ends early differs from the pattern's unit
      // and stops the recursion.
      return *pattern == *name && run_folder_name_matches(pattern + 1, name + 1);
  }
}
