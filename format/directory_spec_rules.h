// The rules of a directory spec, in one place for both sides: the packer
// checks a spec before it compiles it into a launcher, and the launcher tells
// from its spec whether the target directory is new for each run or kept.
// Plain code over 16-bit units, so that the launcher (wchar_t) and the
// packer (char16_t) compile the same definition.
#pragma once

#include <stddef.h>

#include "format/entry_name_rules.h"
#include "include/travek/travek.h"

// The spec of a launcher built without a choice: a fresh directory per run.
#define TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"

// --cache: a kept folder per user, product and version.
#define TRAVEK_CACHE_TARGET_DIRECTORY_SPEC "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}"

// A spec's units without the NUL; the expanded path must still leave room
// below the target directory limit for the names inside it.
constexpr size_t kDirectorySpecUnitLimit = 1024;

enum class DirectorySpecProblem : unsigned char {
  kNone,
  kEmpty,
  kTooLong,
  kControlCharacter,
  kUnclosedToken,  // "{" without its "}", or a "{" inside a token
  kStrayBrace,     // "}" outside a token
  kEmptyToken,     // "{}"
  kUnknownToken,
  kRelative,  // neither a token, a drive ("C:\\") nor a UNC name ("\\\\server") in front
  // What a start would refuse, found in the spec's own units: a folder that
  // stands before any run ({TEMP}, a drive's or a share's root) with nothing
  // below it, a folder token after the front (its value is a whole path), and
  // a level that no Windows name can be.
  kBaseFolderAlone,
  kFolderTokenInside,
  kReservedCharacter,   // < > : " | ? * in a level (a drive's ":" is no level's)
  kEndsInDotOrBlank,    // a level's last unit, also "." and ".."
  kReservedDeviceName,  // CON, NUL, COM1... with any extension, as a whole level
};

namespace directory_spec_rules {

// Which token a row is: the launcher's expansion switches over it, a case for
// each, to make the value.
enum class TokenId : unsigned char {
  kTemp,
  kProgram,
  kProgramBase,
  kProgramDir,
  kProcessId,
  kHome,
  kCacheDir,
  kCompany,
  kProduct,
  kVersion,
  kFileVersion,
  kProductVersion,
  kRandom,
  kTimeMicroseconds,
  kStartTime,
};

// Where a value comes from. A spec with a run-identity token names a fresh
// directory per run; without one, the same directory on every start.
enum class TokenKind : unsigned char {
  kFolder,         // a folder of the user or of the program
  kBuildConstant,  // set when the launcher is packed
  kRunIdentity,    // new in every run, and handed to the child through its variable
};

// The units a value is made of in a folder name, so that a later run can tell
// an earlier run's folder by its name.
enum class ValueUnits : unsigned char {
  kUnset,                     // no row keeps it: the table below fails to compile
  kItsValue,                  // the same in every run of a build: the folder holds the value itself
  kDigits,                    // 0-9
  kDigitsAfterOptionalMinus,  // 0-9, perhaps after a "-"
  kBase64Url,                 // A-Z a-z 0-9 - _
};

struct TokenShape {
  ValueUnits units;
  unsigned char fewest;  // units of a counted shape
  unsigned char most;
};

constexpr TokenShape kItsValue{ValueUnits::kItsValue, 0, 0};

constexpr TokenShape counted(ValueUnits units, unsigned char fewest, unsigned char most) {
  return {units, fewest, most};
}

struct Token {
  const char *name;  // upper case; matched in any letter case
  TokenId id;
  TokenKind kind;
  TokenShape shape;
  const char *variable;  // the run-identity value's carrier to the child; null for the others
  const char *help;      // what the value is, for the packer's usage
  // A folder or file that is there before any run (the user's folders, the
  // program's): a spec of it alone names no folder of the launcher's own.
  bool stands_before_run = false;
};

// The variables' names come from the header applications build against. The
// order is the one the packer lists the known names in.
constexpr Token kTokens[] = {
    {"TEMP", TokenId::kTemp, TokenKind::kFolder, kItsValue, nullptr, "the user's temporary folder", true},
    {"PROGRAM", TokenId::kProgram, TokenKind::kFolder, kItsValue, nullptr, "the launcher's path as it was started",
     true},
    {"PROGRAM_BASE", TokenId::kProgramBase, TokenKind::kFolder, kItsValue, nullptr, "{PROGRAM} without its .exe"},
    {"PROGRAM_DIR", TokenId::kProgramDir, TokenKind::kFolder, kItsValue, nullptr, "the folder of {PROGRAM}", true},
    {"PID", TokenId::kProcessId, TokenKind::kRunIdentity, counted(ValueUnits::kDigits, 1, 10), TRAVEK_PARENT_VARIABLE_A,
     "the first process's id"},
    {"HOME", TokenId::kHome, TokenKind::kFolder, kItsValue, nullptr, "the user's profile folder", true},
    {"CACHE_DIR", TokenId::kCacheDir, TokenKind::kFolder, kItsValue, nullptr,
     "the user's local application data folder", true},
    {"COMPANY", TokenId::kCompany, TokenKind::kBuildConstant, kItsValue, nullptr, "the --company, else the --name"},
    {"PRODUCT", TokenId::kProduct, TokenKind::kBuildConstant, kItsValue, nullptr, "the --name"},
    {"VERSION", TokenId::kVersion, TokenKind::kBuildConstant, kItsValue, nullptr, "the --file-version"},
    {"FILE_VERSION", TokenId::kFileVersion, TokenKind::kBuildConstant, kItsValue, nullptr, "the --file-version"},
    {"PRODUCT_VERSION", TokenId::kProductVersion, TokenKind::kBuildConstant, kItsValue, nullptr,
     "the --product-version"},
    {"RANDOM", TokenId::kRandom, TokenKind::kRunIdentity, counted(ValueUnits::kBase64Url, 11, 11),
     TRAVEK_RANDOM_VARIABLE_A, "eleven random base64url characters"},
    {"TIME_US", TokenId::kTimeMicroseconds, TokenKind::kRunIdentity, counted(ValueUnits::kDigits, 6, 6),
     TRAVEK_TIME_US_VARIABLE_A, "the start time's microseconds, six digits"},
    {"TIME", TokenId::kStartTime, TokenKind::kRunIdentity, counted(ValueUnits::kDigitsAfterOptionalMinus, 1, 20),
     TRAVEK_START_VARIABLE_A, "the start time in 100 ns units since 1601"},
};

// A folder name of a later run is told by each token's shape: a row without
// one would leave the collection of ended runs blind to its folders.
constexpr bool every_token_has_a_shape() {
  for (const Token &token : kTokens) {
    if (token.shape.units == ValueUnits::kUnset) return false;
  }
  return true;
}
static_assert(every_token_has_a_shape(), "each row of kTokens names the shape of its value in a folder name");

// The row of id; each id has one (the shared rule rows check it).
constexpr const Token &token_of(TokenId id) {
  size_t index = 0;
  while (kTokens[index].id != id) ++index;
  return kTokens[index];
}

template <typename Unit>
constexpr Unit ascii_upper(Unit unit) {
  return unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - 32) : unit;
}

template <typename Unit>
constexpr bool is_ascii_letter(Unit unit) {
  return ascii_upper(unit) >= 'A' && ascii_upper(unit) <= 'Z';
}

// The row of name[0, count), matched in any letter case; null when the name
// is unknown.
template <typename Unit>
constexpr const Token *find_token(const Unit *name, size_t count) {
  for (const Token &token : kTokens) {
    size_t i = 0;
    while (i < count && token.name[i] != '\0' && ascii_upper(name[i]) == static_cast<Unit>(token.name[i])) ++i;
    if (i == count && token.name[i] == '\0') return &token;
  }
  return nullptr;
}

// The pieces of a spec, as every reader meets them. There is no escape: a "{"
// always opens a token, and a second "{" inside one opens it afresh.
enum class SpecPieceKind : unsigned char {
  kLiteral,        // units without a brace
  kToken,          // "{NAME}"
  kCutToken,       // "{NAME" that the next piece's "{" ends
  kUnclosedToken,  // "{NAME" that the spec ends in
  kStrayBrace,     // a "}" outside a token
};

struct SpecPiece {
  SpecPieceKind kind;
  size_t begin;  // a token's "{"
  size_t end;    // past the last unit: past a closed token's "}"
  size_t name_begin;
  size_t name_end;  // a token's name is [name_begin, name_end)
};

// The piece of spec[0, count) that starts at offset at (below count); the
// next one starts at its end.
template <typename Unit>
constexpr SpecPiece spec_piece_at(const Unit *spec, size_t count, size_t at) {
  if (spec[at] == '}') return {SpecPieceKind::kStrayBrace, at, at + 1, at, at};
  size_t end = at + 1;
  while (end < count && spec[end] != '{' && spec[end] != '}') ++end;
  if (spec[at] != '{') return {SpecPieceKind::kLiteral, at, end, at, at};
  if (end == count) return {SpecPieceKind::kUnclosedToken, at, end, at + 1, end};
  if (spec[end] == '{') return {SpecPieceKind::kCutToken, at, end, at + 1, end};
  return {SpecPieceKind::kToken, at, end + 1, at + 1, end};
}

template <typename Unit>
constexpr size_t spec_length(const Unit *spec) {
  size_t count = 0;
  while (spec[count] != 0) ++count;
  return count;
}

template <typename Unit>
constexpr bool is_separator(Unit unit) {
  return unit == '\\' || unit == '/';
}

// Where a level of a well-formed spec stands and what the scan has seen of it.
struct SpecLevel {
  size_t begin;         // its first unit
  bool has_token;       // a token stands in it
  size_t before_token;  // the end of its units before its first token
  size_t last_literal;  // its last unit when that is a literal one, else the end of the spec
  bool has_units;       // it is not empty
};

// What a start would refuse in one level, which ends at end; *where gets the offset.
template <typename Unit>
constexpr DirectorySpecProblem spec_level_problem(const Unit *spec, size_t end, const SpecLevel &level, size_t &where) {
  if (!level.has_units) return DirectorySpecProblem::kNone;  // a doubled separator, which Windows takes as one
  if (level.last_literal + 1 == end && (spec[level.last_literal] == '.' || spec[level.last_literal] == ' ')) {
    where = level.last_literal;
    return DirectorySpecProblem::kEndsInDotOrBlank;
  }
  // A device name keeps its meaning with any extension: "CON.{PID}" opens the device too.
  size_t stem = level.has_token ? level.before_token : end;
  bool stem_known = !level.has_token;
  for (size_t at = level.begin; at < stem; ++at) stem_known = stem_known || spec[at] == '.';
  if (stem_known && entry_name_rules::is_reserved_device_name(spec + level.begin, stem - level.begin)) {
    where = level.begin;
    return DirectorySpecProblem::kReservedDeviceName;
  }
  return DirectorySpecProblem::kNone;
}

// The levels of a spec that keeps the rules of its form, from front (past a
// drive's "C:\" or a UNC name's "\\"; 0 for a spec that starts with a token):
// the problems a start would meet though the spec is well formed.
template <typename Unit>
constexpr DirectorySpecProblem spec_levels_problem(const Unit *spec, size_t count, size_t front, size_t &where) {
  where = 0;
  size_t named_end = count;  // the spec without its trailing separators
  while (named_end > front && is_separator(spec[named_end - 1])) --named_end;
  if (front > 0 && spec[0] == '\\') {
    // A share's root (\\server\share) is no folder of the launcher's own.
    size_t levels = 0;
    for (size_t at = front; at < named_end; ++at) {
      if (!is_separator(spec[at]) && (at == front || is_separator(spec[at - 1]))) ++levels;
    }
    if (levels < 3) return DirectorySpecProblem::kBaseFolderAlone;
  } else if (front > 0) {
    if (named_end == front) return DirectorySpecProblem::kBaseFolderAlone;  // a drive's root
  } else {
    SpecPiece first = spec_piece_at(spec, count, 0);
    const Token *token = find_token(spec + first.name_begin, first.name_end - first.name_begin);
    if (first.end == named_end && token != nullptr && token->stands_before_run)
      return DirectorySpecProblem::kBaseFolderAlone;
  }
  SpecLevel level{front, false, front, count, false};
  for (size_t next = 0; next < count;) {
    SpecPiece piece = spec_piece_at(spec, count, next);
    next = piece.end;
    if (piece.kind == SpecPieceKind::kToken) {
      const Token *token = find_token(spec + piece.name_begin, piece.name_end - piece.name_begin);
      if (piece.begin != 0 && token->kind == TokenKind::kFolder) {
        where = piece.begin;
        return DirectorySpecProblem::kFolderTokenInside;
      }
      if (!level.has_token) level.before_token = piece.begin;
      level.has_token = level.has_units = true;
      level.last_literal = count;
      continue;
    }
    for (size_t at = piece.begin < front ? front : piece.begin; at < piece.end; ++at) {
      if (is_separator(spec[at])) {
        DirectorySpecProblem problem = spec_level_problem(spec, at, level, where);
        if (problem != DirectorySpecProblem::kNone) return problem;
        level = SpecLevel{at + 1, false, at + 1, count, false};
        continue;
      }
      if (entry_name_rules::is_reserved_character(spec[at])) {
        where = at;
        return DirectorySpecProblem::kReservedCharacter;
      }
      level.has_units = true;
      level.last_literal = at;
      if (!level.has_token) level.before_token = at + 1;
    }
  }
  return spec_level_problem(spec, count, level, where);
}

}  // namespace directory_spec_rules

// The first problem of spec[0, count); *at gets the offset where it starts.
// A control character comes first where it stands before a piece's own
// problem.
template <typename Unit>
constexpr DirectorySpecProblem directory_spec_problem(const Unit *spec, size_t count, size_t *at = nullptr) {
  using directory_spec_rules::SpecPieceKind;
  size_t ignored = 0;
  size_t &where = at != nullptr ? *at : ignored;
  where = 0;
  if (count == 0) return DirectorySpecProblem::kEmpty;
  if (count > kDirectorySpecUnitLimit) return DirectorySpecProblem::kTooLong;
  for (size_t next = 0; next < count;) {
    directory_spec_rules::SpecPiece piece = directory_spec_rules::spec_piece_at(spec, count, next);
    next = piece.end;
    for (where = piece.begin; where < piece.end; ++where) {
      if (spec[where] < 0x20) return DirectorySpecProblem::kControlCharacter;
    }
    switch (piece.kind) {
      case SpecPieceKind::kLiteral:
        break;
      case SpecPieceKind::kStrayBrace:
        where = piece.begin;
        return DirectorySpecProblem::kStrayBrace;
      case SpecPieceKind::kCutToken:
        where = piece.end;  // the "{" that comes before the "}"
        return DirectorySpecProblem::kUnclosedToken;
      case SpecPieceKind::kUnclosedToken:
        where = piece.begin;
        return DirectorySpecProblem::kUnclosedToken;
      case SpecPieceKind::kToken:
        where = piece.begin;
        if (piece.name_begin == piece.name_end) return DirectorySpecProblem::kEmptyToken;
        if (directory_spec_rules::find_token(spec + piece.name_begin, piece.name_end - piece.name_begin) == nullptr)
          return DirectorySpecProblem::kUnknownToken;
        break;
    }
  }
  // A relative spec would unpack below whatever the current directory is at start.
  where = 0;
  bool drive = count >= 3 && directory_spec_rules::is_ascii_letter(spec[0]) && spec[1] == ':' &&
               (spec[2] == '\\' || spec[2] == '/');
  bool unc = count >= 2 && spec[0] == '\\' && spec[1] == '\\';
  if (spec[0] != '{' && !drive && !unc) return DirectorySpecProblem::kRelative;
  return directory_spec_rules::spec_levels_problem(spec, count, drive ? 3 : unc ? 2 : 0, where);
}

// True when spec[0, count) has a run-identity token that the expansion would
// expand: a closed one of the table (an unfinished one expands to nothing).
template <typename Unit>
constexpr bool directory_spec_has_run_identity_token(const Unit *spec, size_t count) {
  for (size_t next = 0; next < count;) {
    directory_spec_rules::SpecPiece piece = directory_spec_rules::spec_piece_at(spec, count, next);
    next = piece.end;
    if (piece.kind != directory_spec_rules::SpecPieceKind::kToken) continue;
    const directory_spec_rules::Token *token =
        directory_spec_rules::find_token(spec + piece.name_begin, piece.name_end - piece.name_begin);
    if (token != nullptr && token->kind == directory_spec_rules::TokenKind::kRunIdentity) return true;
  }
  return false;
}

// True when the spec names the same directory on every start, which is then
// kept and reused.
template <typename Unit>
constexpr bool directory_spec_names_kept_directory(const Unit *spec) {
  return !directory_spec_has_run_identity_token(spec, directory_spec_rules::spec_length(spec));
}

// The file a kept directory's run writes beside the packed files: what was
// unpacked and for which attached data. An entry of that name at the top
// level (in any letter case, as Windows compares names) would take its place,
// so a kept build never carries one.
#define TRAVEK_IDENTITY_MARKER_NAME ".travek-identity"
constexpr const char kIdentityMarkerAsciiName[] = TRAVEK_IDENTITY_MARKER_NAME;

template <typename Unit>
constexpr bool entry_names_identity_marker(const Unit *name, size_t count) {
  constexpr size_t kLength = sizeof kIdentityMarkerAsciiName - 1;
  if (count != kLength) return false;
  for (size_t i = 0; i < kLength; ++i) {
    if (directory_spec_rules::ascii_upper(name[i]) !=
        directory_spec_rules::ascii_upper(static_cast<Unit>(kIdentityMarkerAsciiName[i])))
      return false;
  }
  return true;
}
