// The rules of a directory spec, in one place for both sides: the packer
// checks a spec before it compiles it into a launcher, and the launcher tells
// from its spec whether the target directory is new for each run or kept.
// Plain code over 16-bit units, so that the launcher (wchar_t) and the
// packer (char16_t) compile the same definition.
#pragma once

#include <stddef.h>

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
};

namespace directory_spec_rules {

// The expansion gives each its value by its place in this table.
struct TokenName {
  const char *name;
  bool run_identity;  // new in every run: a spec with one names a fresh directory
};

constexpr TokenName kTokenNames[] = {
    {"TEMP", false},    {"PROGRAM", false}, {"PROGRAM_BASE", false}, {"PROGRAM_DIR", false},
    {"PID", true},      {"HOME", false},    {"CACHE_DIR", false},    {"COMPANY", false},
    {"PRODUCT", false}, {"VERSION", false}, {"FILE_VERSION", false}, {"PRODUCT_VERSION", false},
    {"RANDOM", true},   {"TIME_US", true},  {"TIME", true},
};

template <typename Unit>
constexpr Unit ascii_upper(Unit unit) {
  return unit >= 'a' && unit <= 'z' ? static_cast<Unit>(unit - 32) : unit;
}

template <typename Unit>
constexpr bool is_ascii_letter(Unit unit) {
  return ascii_upper(unit) >= 'A' && ascii_upper(unit) <= 'Z';
}

// The table entry of name[0, count), matched in any letter case; null when
// the name is unknown.
template <typename Unit>
constexpr const TokenName *find_token_name(const Unit *name, size_t count) {
  for (const TokenName &token : kTokenNames) {
    size_t i = 0;
    while (i < count && token.name[i] != '\0' && ascii_upper(name[i]) == static_cast<Unit>(token.name[i])) ++i;
    if (i == count && token.name[i] == '\0') return &token;
  }
  return nullptr;
}

}  // namespace directory_spec_rules

// The first problem of spec[0, count); *at gets the offset where it starts.
template <typename Unit>
constexpr DirectorySpecProblem directory_spec_problem(const Unit *spec, size_t count, size_t *at = nullptr) {
  size_t ignored = 0;
  size_t &where = at != nullptr ? *at : ignored;
  where = 0;
  if (count == 0) return DirectorySpecProblem::kEmpty;
  if (count > kDirectorySpecUnitLimit) return DirectorySpecProblem::kTooLong;
  size_t open = 0;
  bool inside = false;
  for (size_t i = 0; i < count; ++i) {
    where = i;
    if (spec[i] < 0x20) return DirectorySpecProblem::kControlCharacter;
    if (spec[i] == '{') {
      if (inside) return DirectorySpecProblem::kUnclosedToken;
      inside = true;
      open = i;
    } else if (spec[i] == '}') {
      if (!inside) return DirectorySpecProblem::kStrayBrace;
      inside = false;
      where = open;
      if (i == open + 1) return DirectorySpecProblem::kEmptyToken;
      if (directory_spec_rules::find_token_name(spec + open + 1, i - open - 1) == nullptr)
        return DirectorySpecProblem::kUnknownToken;
    }
  }
  where = open;
  if (inside) return DirectorySpecProblem::kUnclosedToken;
  // A relative spec would unpack below whatever the current directory is at start.
  where = 0;
  bool drive = count >= 3 && directory_spec_rules::is_ascii_letter(spec[0]) && spec[1] == ':' &&
               (spec[2] == '\\' || spec[2] == '/');
  bool unc = count >= 2 && spec[0] == '\\' && spec[1] == '\\';
  if (spec[0] != '{' && !drive && !unc) return DirectorySpecProblem::kRelative;
  return DirectorySpecProblem::kNone;
}

// True when no token that the expansion would expand is new in every run:
// the spec then names the same directory on every start, which is kept and
// reused. Tokens are read as the expansion reads them (a "{" restarts one,
// an unfinished one expands to nothing).
template <typename Unit>
constexpr bool directory_spec_names_kept_directory(const Unit *spec) {
  bool inside = false;
  size_t start = 0;
  for (size_t i = 0; spec[i] != 0; ++i) {
    if (spec[i] == '{') {
      inside = true;
      start = i + 1;
    } else if (inside && spec[i] == '}') {
      inside = false;
      const directory_spec_rules::TokenName *token = directory_spec_rules::find_token_name(spec + start, i - start);
      if (token != nullptr && token->run_identity) return false;
    }
  }
  return true;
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
