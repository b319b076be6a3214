/*
 * Decides which paths a list of shell-style patterns leaves out. The constructor strips each
 * pattern and notes how it applies; match() then tries the patterns in order through glob_match,
 * which hands bracket expressions to match_bracket. Text is compared by whole UTF-8 characters,
 * and a mismatch goes back to the last * instead of recursing.
 */
#include "packer/folder/exclude_patterns.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

// One UTF-8 character from text[at] on (a stray byte counts as one), so that
// ? and [...] take a whole character.
size_t character_length(const std::string& text, size_t at) {
  // The lead byte gives the length, and the loop then checks that each following byte is a
  // continuation byte. The bytes E2 82 AC count as 3, but E2 at the end of the text counts as 1,
  // so no caller reads past the end.
  auto lead = static_cast<uint8_t>(text[at]);
  size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  for (size_t i = 1; i < length; ++i)
    if (at + i >= text.size() || (static_cast<uint8_t>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}

// Expects a length from character_length. The mask keeps the lead byte's payload bits and each
// further byte adds six: for E2 82 AC, E2 & 0x0F is 2, then 0x82, then 0x20AC.
uint32_t character_at(const std::string& text, size_t at, size_t length) {
  auto lead = static_cast<uint8_t>(text[at]);
  if (length == 1) return lead;
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = value << 6 | (static_cast<uint8_t>(text[at + i]) & 0x3F);
  return value;
}

// Takes ASCII characters only, which also keeps the argument of the is... functions in their valid
// range. An unknown class name takes nothing.
bool in_class(const std::string& name, uint32_t c) {
  bool ascii = c < 0x80;
  if (name == "alpha") return ascii && std::isalpha(static_cast<int>(c));
  if (name == "digit") return ascii && std::isdigit(static_cast<int>(c));
  if (name == "alnum") return ascii && std::isalnum(static_cast<int>(c));
  if (name == "upper") return ascii && std::isupper(static_cast<int>(c));
  if (name == "lower") return ascii && std::islower(static_cast<int>(c));
  if (name == "space") return ascii && std::isspace(static_cast<int>(c));
  if (name == "punct") return ascii && std::ispunct(static_cast<int>(c));
  if (name == "xdigit") return ascii && std::isxdigit(static_cast<int>(c));
  return false;
}

// A bracket expression at glob[at] ("[", then "!" or "^" to negate, members,
// "]"): whether it takes c, and where the glob goes on. Without its closing
// bracket the "[" is an ordinary character: nothing is returned.
std::optional<std::pair<bool, size_t>> match_bracket(const std::string& glob, size_t at, uint32_t c) {
  size_t i = at + 1;
  bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negated) ++i;
  bool hit = false;
  // A "]" directly after the opening or the negation is a member, not the end, so "[]a]" takes "]"
  // or "a".
  for (bool first = true; i < glob.size(); first = false) {
    if (glob[i] == ']' && !first) return std::pair{hit != negated, i + 1};
    if (glob.compare(i, 2, "[:") == 0) {
      size_t end = glob.find(":]", i + 2);
      if (end != std::string::npos) {
        hit = hit || in_class(glob.substr(i + 2, end - i - 2), c);
        i = end + 2;
        continue;
      }
    }
    if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
    size_t length = character_length(glob, i);
    uint32_t low = character_at(glob, i, length), high = low;
    i += length;
    // A "-" makes a range only when something other than the closing bracket follows it; in "[a-]"
    // it is a plain member. Both ends may be escaped with a backslash.
    if (i + 1 < glob.size() && glob[i] == '-' && glob[i + 1] != ']') {
      ++i;
      if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
      size_t high_length = character_length(glob, i);
      high = character_at(glob, i, high_length);
      i += high_length;
    }
    hit = hit || (low <= c && c <= high);
  }
  return std::nullopt;
}

// Shell wildcards: * any run of characters, ? one character, [...] one of a
// set, \ takes the next character as it is. Within one level (within_level),
// no wildcard takes a slash.
bool glob_match(const std::string& glob, const std::string& text, bool within_level) {
  size_t g = 0, t = 0;
  // Going back to the last * is enough: with "*.txt" and "a.b.txt", the first dot fits but "t"
  // against "b" does not, so the * grows until it has taken "a.b" and the rest fits.
  std::optional<std::pair<size_t, size_t>> star;  // where the last * was and the text it took up to
  while (t < text.size()) {
    if (g < glob.size()) {
      size_t length = character_length(text, t);
      uint32_t c = character_at(text, t, length);
      bool slash = text[t] == '/';
      if (glob[g] == '*') {
        while (g < glob.size() && glob[g] == '*') ++g;
        // The * takes nothing at first; it grows only in the mismatch step below.
        star = {g, t};
        continue;
      }
      if (glob[g] == '?' && !(within_level && slash)) {
        ++g, t += length;
        continue;
      }
      if (glob[g] == '[') {
        if (auto bracket = match_bracket(glob, g, c)) {
          if (bracket->first && !(within_level && slash)) {
            g = bracket->second, t += length;
            continue;
          }
        } else if (c == '[') {
          ++g, ++t;
          continue;
        }
      } else if (glob[g] != '?') {
        // A backslash at the very end of the glob has nothing to escape and stands for itself.
        size_t at = glob[g] == '\\' && g + 1 < glob.size() ? g + 1 : g;
        size_t glob_length = character_length(glob, at);
        if (glob.compare(at, glob_length, text, t, length) == 0 && glob_length == length) {
          g = at + glob_length, t += length;
          continue;
        }
      }
    }
    // A mismatch: the last * takes one more character, if it may.
    if (!star || (within_level && text[star->second] == '/')) return false;
    // Resume right after the * in the glob, with the text one whole character further on.
    // star->second never passes t, so it is still inside the text here.
    star->second += character_length(text, star->second);
    g = star->first, t = star->second;
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // The text is used up, so whatever is left of the glob must be able to match nothing, which only
  // * can.
  return g == glob.size();
}

std::string without_leading(std::string glob) {
  while (glob.starts_with("./")) glob.erase(0, 2);
  while (glob.starts_with("/")) glob.erase(0, 1);
  return glob;
}

}  // namespace

// Strips the pattern as the constructor does, so "./" or "/" is refused here instead of becoming
// an empty glob.
std::string exclude_pattern_problem(const std::string& pattern) {
  std::string glob = without_leading(pattern);
  while (glob.ends_with("/")) glob.pop_back();
  if (glob.empty()) return "--exclude needs a pattern that names something below APPDIR, not \"" + pattern + "\"";
  return {};
}

ExcludePatterns::ExcludePatterns(std::vector<std::string> patterns) {
  for (auto& given : patterns) {
    Pattern pattern;
    pattern.glob = without_leading(given);
    while (pattern.glob.ends_with("/")) pattern.glob.pop_back(), pattern.folders_only = true;
    // Judged after the stripping, so a slash at the end does not count: "build/" is compared with
    // folder names at any depth, while "src/gen/" is compared with the whole path.
    pattern.whole_path = pattern.glob.find('/') != std::string::npos;
    pattern.given = std::move(given);
    patterns_.push_back(std::move(pattern));
  }
}

const std::string* ExcludePatterns::match(const std::string& relative, bool is_directory) const {
  size_t slash = relative.rfind('/');
  std::string level = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // The first pattern that matches, in the order given, is the one reported. The pointer refers
  // into patterns_ and is valid only as long as this object keeps them.
  for (const Pattern& pattern : patterns_) {
    if (pattern.folders_only && !is_directory) continue;
    bool hit = pattern.whole_path ? glob_match(pattern.glob, relative, true) : glob_match(pattern.glob, level, false);
    if (hit) return &pattern.given;
  }
  return nullptr;
}
