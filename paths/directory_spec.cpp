#include "paths/directory_spec.h"

#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "paths/run_identity.h"

namespace {

constexpr size_t kTokenNameUnits = 1024;     // names of at most 1023 characters
constexpr size_t kScratchValueUnits = 1024;  // a folder query needs MAX_PATH units

enum class TokenKind {
  temp,
  program,
  program_base,
  program_dir,
  process_id,
  home,
  cache_dir,
  product_name,
  company_name,
  file_version,
  product_version,
  random_text,
  time_microseconds,
  start_time,
};

// The kind of each token of the shared table, in its order.
constexpr TokenKind kTokenKinds[] = {
    TokenKind::temp,         TokenKind::program,           TokenKind::program_base,
    TokenKind::program_dir,  TokenKind::process_id,        TokenKind::home,
    TokenKind::cache_dir,    TokenKind::company_name,      TokenKind::product_name,
    TokenKind::file_version, TokenKind::file_version,      TokenKind::product_version,
    TokenKind::random_text,  TokenKind::time_microseconds, TokenKind::start_time,
};
static_assert(sizeof kTokenKinds / sizeof kTokenKinds[0] ==
              sizeof directory_spec_rules::kTokenNames / sizeof directory_spec_rules::kTokenNames[0]);

// Where the next unit goes, and the units from there to the end of the
// buffer, the one for the NUL included.
struct ExpansionOutput {
  wchar_t *end;
  size_t remaining;
};

bool find_token(const wchar_t *name, size_t length, TokenKind *kind) {
  const directory_spec_rules::TokenName *token = directory_spec_rules::find_token_name(name, length);
  if (token == nullptr) return false;
  *kind = kTokenKinds[token - directory_spec_rules::kTokenNames];
  return true;
}

// Moves the end past a value that was stored there.
void advance_past_value(ExpansionOutput &output) {
  size_t length = wcsnlen(output.end, output.remaining);
  if (length == output.remaining) silent_guard();  // the value left no NUL inside the buffer
  output.end += length;
  output.remaining -= length;
}

// Folder paths end without a backslash; this also takes the ones that stood
// before the token, but never goes before the buffer's first unit.
void remove_trailing_backslashes(wchar_t *buffer, ExpansionOutput &output) {
  while (output.end > buffer && output.end[-1] == L'\\') {
    --output.end;
    *output.end = L'\0';
    ++output.remaining;
  }
}

// Stores the full form of path at the end of the output; false when it has
// none or it does not fit.
bool append_full_path(const wchar_t *path, ExpansionOutput &output) {
  DWORD room = output.remaining > MAXDWORD ? MAXDWORD : static_cast<DWORD>(output.remaining);
  // Returns the length without the NUL; 0 on failure, the size it needs
  // (with the NUL) when it did not fit.
  DWORD length = GetFullPathNameW(path, room, output.end, nullptr);
  if (length != 0 && length < room) return true;
  *output.end = L'\0';
  return false;
}

// The user's temporary folder, found as GetTempPathW documents it (the first
// of TMP, TEMP and USERPROFILE that is set, else the Windows folder, made a
// full path) but without its MAX_PATH limit: a longer folder is used as it
// is, and none that fits ends the expansion rather than adding nothing.
bool append_temporary_folder(ExpansionOutput &output) {
  static const char *const kVariables[] = {"TMP", "TEMP", "USERPROFILE"};
  for (const char *name : kVariables) {
    wchar_t *value = get_environment_value(name);
    if (value == nullptr) continue;
    bool appended = append_full_path(value, output);
    free(value);
    return appended;
  }
  wchar_t windows_folder[kScratchValueUnits];
  // Returns the length without the NUL; 0 on failure, the size it needs
  // when it did not fit.
  UINT length = GetWindowsDirectoryW(windows_folder, kScratchValueUnits);
  return length != 0 && length < kScratchValueUnits && append_full_path(windows_folder, output);
}

void append_program(ExpansionOutput &output) {
  if (program_arguments == nullptr || program_arguments[0] == nullptr) silent_guard();
  append_wide_string(output.end, program_arguments[0], output.remaining);
}

bool append_folder(int folder, ExpansionOutput &output) {
  wchar_t folder_path[kScratchValueUnits];
  folder_path[0] = L'\0';
  if (system_calls.get_folder_path(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, folder_path) != S_OK) {
    return false;
  }
  append_wide_string(output.end, folder_path, output.remaining);
  return true;
}

bool append_token_value(TokenKind kind, wchar_t *buffer, ExpansionOutput &output) {
  switch (kind) {
    case TokenKind::temp:
      if (!append_temporary_folder(output)) return false;
      advance_past_value(output);
      remove_trailing_backslashes(buffer, output);
      return true;
    case TokenKind::program:
      append_program(output);
      break;
    case TokenKind::program_base: {
      if (!expand_directory_spec(output.end, L"{PROGRAM}", output.remaining)) return false;
      size_t length = wcslen(output.end);
      if (length >= 4 && _wcsicmp(output.end + length - 4, L".exe") == 0) output.end[length - 4] = L'\0';
      break;
    }
    case TokenKind::program_dir: {
      if (!expand_directory_spec(output.end, L"{PROGRAM}", output.remaining)) return false;
      wchar_t *last_backslash = wcsrchr(output.end, L'\\');
      if (last_backslash != nullptr) *last_backslash = L'\0';
      break;
    }
    case TokenKind::home:
    case TokenKind::cache_dir:
      if (!append_folder(kind == TokenKind::home ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA, output)) return false;
      advance_past_value(output);
      remove_trailing_backslashes(buffer, output);
      return true;
    case TokenKind::product_name:
      append_wide_string(output.end, travek_product_name, output.remaining);
      break;
    case TokenKind::company_name:
      append_wide_string(output.end, travek_company_name, output.remaining);
      break;
    case TokenKind::file_version:
      append_wide_string(output.end, travek_file_version, output.remaining);
      break;
    case TokenKind::product_version:
      append_wide_string(output.end, travek_product_version, output.remaining);
      break;
    case TokenKind::process_id:
      append_run_identity_value(RunIdentityToken::process_id, output.end, output.remaining);
      break;
    case TokenKind::random_text:
      append_run_identity_value(RunIdentityToken::random_text, output.end, output.remaining);
      break;
    case TokenKind::time_microseconds:
      append_run_identity_value(RunIdentityToken::time_microseconds, output.end, output.remaining);
      break;
    case TokenKind::start_time:
      append_run_identity_value(RunIdentityToken::start_time, output.end, output.remaining);
      break;
  }
  advance_past_value(output);
  return true;
}

}  // namespace

// There is no escape: an opening brace always starts a token, and a second
// one inside a token starts it afresh. A closing brace outside a token is an
// ordinary literal. A token name longer than the name buffer fails the
// expansion as soon as it no longer fits (no name in the table is that long).
// A spec that ends inside a token drops the unfinished name.
bool expand_directory_spec(wchar_t *buffer, const wchar_t *spec, size_t capacity) {
  if (capacity == 0) silent_guard();
  buffer[0] = L'\0';
  ExpansionOutput output{buffer, capacity};
  wchar_t token_name[kTokenNameUnits];
  size_t name_length = 0;
  bool inside_token = false;
  for (const wchar_t *unit = spec;; ++unit) {
    if (*unit == L'\0') {
      *output.end = L'\0';
      return true;
    }
    if (*unit == L'{') {
      inside_token = true;
      name_length = 0;
      continue;
    }
    if (inside_token) {
      if (*unit == L'}') {
        inside_token = false;
        token_name[name_length] = L'\0';
        TokenKind kind;
        if (!find_token(token_name, name_length, &kind)) return false;
        if (!append_token_value(kind, buffer, output)) return false;
        continue;
      }
      if (name_length + 1 >= kTokenNameUnits) return false;
      token_name[name_length++] = *unit;
      continue;
    }
    if (output.remaining < 2) return false;  // no room for the literal and the NUL after it
    *output.end++ = *unit;
    *output.end = L'\0';
    --output.remaining;
  }
}
