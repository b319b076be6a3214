// Letter case on Linux, mapped as Windows maps it.
#include <locale.h>
#include <wctype.h>

#include "packer/folder/windows_names.h"

namespace {

char16_t ascii_upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? unit - 32 : unit; }

}  // namespace

std::u16string fold_letter_case(std::u16string_view name) {
  // Windows compares names through an upper-case table of the BMP; glibc's
  // C.UTF-8 tables give the same simple mappings.
  static locale_t unicode_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u16string out(name);
  for (char16_t& unit : out) {
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    wint_t upper = unicode_locale ? towupper_l(unit, unicode_locale) : ascii_upper(unit);
    if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
  }
  return out;
}
