#include "paths/run_folder_pattern.h"

#include <wchar.h>

#include "format/directory_spec_rules.h"
#include "paths/directory_spec.h"

namespace {

using directory_spec_rules::kTokens;
using directory_spec_rules::SpecPiece;
using directory_spec_rules::SpecPieceKind;
using directory_spec_rules::Token;
using directory_spec_rules::TokenShape;
using directory_spec_rules::ValueUnits;

// Units below 0x20 never occur in a spec or a file name, so in a pattern they
// stand for a run-identity token: its row's place in the table, plus one.
constexpr wchar_t kFirstLiteralUnit = 0x20;
static_assert(sizeof kTokens / sizeof kTokens[0] < kFirstLiteralUnit);
constexpr size_t kTokenSpecUnits = 64;  // "{NAME}" and its NUL, for any name in the table

bool is_separator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

bool is_digit(wchar_t unit) { return unit >= L'0' && unit <= L'9'; }

bool is_base64url_unit(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z') || is_digit(unit) || unit == L'-' ||
         unit == L'_';
}

bool is_value_unit(ValueUnits units, wchar_t unit) {
  switch (units) {
    case ValueUnits::kDigits:
    case ValueUnits::kDigitsAfterOptionalMinus:
      return is_digit(unit);
    case ValueUnits::kBase64Url:
      return is_base64url_unit(unit);
    case ValueUnits::kUnset:
    case ValueUnits::kItsValue:
      return false;
  }
  return false;
}

wchar_t wildcard_of(const Token &token) { return static_cast<wchar_t>(&token - kTokens + 1); }

bool append_unit(wchar_t (&pattern)[kRunFolderPatternUnits], size_t *length, wchar_t unit) {
  // One unit stays reserved for the NUL, so a pattern holds at most 1023 units.
  if (*length + 1 >= kRunFolderPatternUnits) return false;
  pattern[(*length)++] = unit;
  pattern[*length] = L'\0';
  return true;
}

// The value of a token of that shape at the start of name, the longest run
// first, then the rest of the match.
bool match_value(const TokenShape &shape, const wchar_t *pattern, const wchar_t *name) {
  if (shape.units == ValueUnits::kDigitsAfterOptionalMinus && *name == L'-') ++name;
  size_t run = 0;
  while (run < shape.most && is_value_unit(shape.units, name[run])) ++run;
  for (size_t take = run; take >= shape.fewest && take > 0; --take) {
    if (run_folder_name_matches(pattern, name + take)) return true;
  }
  return false;
}

// The value of a token that is the same in every run of this build, as long
// as it stays in its level; false when it cannot.
bool append_token_value(const wchar_t *token_spec, size_t units, wchar_t (&pattern)[kRunFolderPatternUnits],
                        size_t *length) {
  wchar_t spec[kTokenSpecUnits];
  wchar_t value[kRunFolderPatternUnits];
  if (units + 1 > kTokenSpecUnits) return false;
  wmemcpy(spec, token_spec, units);
  spec[units] = L'\0';
  if (!expand_directory_spec(value, spec, kRunFolderPatternUnits)) return false;
  for (const wchar_t *unit = value; *unit != L'\0'; ++unit) {
    if (is_separator(*unit) || *unit == L':' || !append_unit(pattern, length, *unit)) return false;
  }
  return true;
}

}  // namespace

bool build_run_folder_pattern(const wchar_t *spec, wchar_t (&pattern)[kRunFolderPatternUnits]) {
  pattern[0] = L'\0';
  size_t spec_length = wcslen(spec);
  size_t level_start = spec_length;
  while (level_start > 0 && !is_separator(spec[level_start - 1])) --level_start;
  if (directory_spec_has_run_identity_token(spec, level_start)) return false;

  const wchar_t *level = spec + level_start;
  size_t level_length = spec_length - level_start;
  size_t length = 0;
  bool any_identity = false;
  for (size_t next = 0; next < level_length;) {
    SpecPiece piece = directory_spec_rules::spec_piece_at(level, level_length, next);
    next = piece.end;
    if (piece.kind == SpecPieceKind::kLiteral) {
      for (size_t at = piece.begin; at < piece.end; ++at) {
        // A unit that would read as a token's stand-in (no valid spec has one).
        if (level[at] < kFirstLiteralUnit || !append_unit(pattern, &length, level[at])) return false;
      }
      continue;
    }
    if (piece.kind != SpecPieceKind::kToken) return false;  // a "}" alone, or a "{" without its "}"
    const Token *token = directory_spec_rules::find_token(level + piece.name_begin, piece.name_end - piece.name_begin);
    if (token == nullptr) return false;
    if (token->shape.units == ValueUnits::kItsValue) {
      if (!append_token_value(level + piece.begin, piece.end - piece.begin, pattern, &length)) return false;
      continue;
    }
    any_identity = true;
    if (!append_unit(pattern, &length, wildcard_of(*token))) return false;
  }
  return any_identity;
}

bool run_folder_name_matches(const wchar_t *pattern, const wchar_t *name) {
  if (*pattern == L'\0') return *name == L'\0';
  if (*pattern < kFirstLiteralUnit) return match_value(kTokens[*pattern - 1].shape, pattern + 1, name);
  return *pattern == *name && run_folder_name_matches(pattern + 1, name + 1);
}
