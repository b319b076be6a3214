#include "paths/directory_spec.h"

#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/system_values.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "paths/run_identity.h"

// A row of the shared table without its case in append_token_value fails the
// build.
#pragma GCC diagnostic error "-Wswitch"

namespace {

// The expansion has always refused a longer name, even one it drops.
constexpr size_t kTokenNameLimitUnits = 1023;
constexpr size_t kScratchValueUnits = 1024;  // a folder query needs MAX_PATH units

using directory_spec_rules::SpecPiece;
using directory_spec_rules::SpecPieceKind;
using directory_spec_rules::Token;
using directory_spec_rules::TokenId;

// Where the next unit goes, and the units from there to the end of the
// buffer, the one for the NUL included.
struct ExpansionOutput {
  wchar_t *end;
  size_t remaining;
};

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
  size_t length = fill_text_buffer(output.end, output.remaining, [path](wchar_t *buffer, DWORD room) {
    return GetFullPathNameW(path, room, buffer, nullptr);
  });
  if (length != 0) return true;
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
  size_t length = fill_text_buffer(windows_folder, kScratchValueUnits, [](wchar_t *buffer, DWORD room) {
    return static_cast<DWORD>(GetWindowsDirectoryW(buffer, room));
  });
  return length != 0 && append_full_path(windows_folder, output);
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

bool append_token_value(const Token &token, wchar_t *buffer, ExpansionOutput &output) {
  switch (token.id) {
    case TokenId::kTemp:
      if (!append_temporary_folder(output)) return false;
      advance_past_value(output);
      remove_trailing_backslashes(buffer, output);
      return true;
    case TokenId::kProgram:
      append_program(output);
      break;
    case TokenId::kProgramBase: {
      if (!expand_directory_spec(output.end, L"{PROGRAM}", output.remaining)) return false;
      size_t length = wcslen(output.end);
      if (length >= 4 && _wcsicmp(output.end + length - 4, L".exe") == 0) output.end[length - 4] = L'\0';
      break;
    }
    case TokenId::kProgramDir: {
      if (!expand_directory_spec(output.end, L"{PROGRAM}", output.remaining)) return false;
      wchar_t *last_backslash = wcsrchr(output.end, L'\\');
      if (last_backslash != nullptr) *last_backslash = L'\0';
      break;
    }
    case TokenId::kHome:
    case TokenId::kCacheDir:
      if (!append_folder(token.id == TokenId::kHome ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA, output)) return false;
      advance_past_value(output);
      remove_trailing_backslashes(buffer, output);
      return true;
    case TokenId::kProduct:
      append_wide_string(output.end, travek_product_name, output.remaining);
      break;
    case TokenId::kCompany:
      append_wide_string(output.end, travek_company_name, output.remaining);
      break;
    case TokenId::kVersion:
    case TokenId::kFileVersion:
      append_wide_string(output.end, travek_file_version, output.remaining);
      break;
    case TokenId::kProductVersion:
      append_wide_string(output.end, travek_product_version, output.remaining);
      break;
    case TokenId::kProcessId:
      append_process_id(token, output.end, output.remaining);
      break;
    case TokenId::kRandom:
      append_run_identity_value(token, make_random_text, output.end, output.remaining);
      break;
    case TokenId::kTimeMicroseconds:
      append_run_identity_value(token, make_time_microseconds, output.end, output.remaining);
      break;
    case TokenId::kStartTime:
      append_run_identity_value(token, make_start_time, output.end, output.remaining);
      break;
  }
  advance_past_value(output);
  return true;
}

bool append_literal_unit(wchar_t unit, ExpansionOutput &output) {
  if (output.remaining < 2) return false;  // no room for the literal and the NUL after it
  *output.end++ = unit;
  *output.end = L'\0';
  --output.remaining;
  return true;
}

}  // namespace

// The pieces are read as format/directory_spec_rules.h cuts them: a second
// "{" inside a token starts it afresh, a spec that ends inside a token drops
// the unfinished name, and a "}" outside a token is an ordinary literal. A
// token name longer than the limit fails the expansion, dropped or not (no
// name in the table is that long).
bool expand_directory_spec(wchar_t *buffer, const wchar_t *spec, size_t capacity) {
  if (capacity == 0) silent_guard();
  buffer[0] = L'\0';
  ExpansionOutput output{buffer, capacity};
  size_t count = wcslen(spec);
  for (size_t next = 0; next < count;) {
    SpecPiece piece = directory_spec_rules::spec_piece_at(spec, count, next);
    next = piece.end;
    if (piece.kind == SpecPieceKind::kLiteral || piece.kind == SpecPieceKind::kStrayBrace) {
      for (size_t at = piece.begin; at < piece.end; ++at) {
        if (!append_literal_unit(spec[at], output)) return false;
      }
      continue;
    }
    size_t name_length = piece.name_end - piece.name_begin;
    if (name_length > kTokenNameLimitUnits) return false;
    if (piece.kind != SpecPieceKind::kToken) continue;
    const Token *token = directory_spec_rules::find_token(spec + piece.name_begin, name_length);
    if (token == nullptr || !append_token_value(*token, buffer, output)) return false;
  }
  *output.end = L'\0';
  return true;
}
