// Not built yet: every operation here fails loudly.
#include "paths/bounded_string.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
// Being noreturn lets format_wide, which must give an int, consist of this call alone without a
// return statement.
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  // Ending the process keeps callers from going on with a buffer that was never written.
  exit(2);
}
}  // namespace


void append_narrow_string(wchar_t *, const char *, size_t) { not_built("bounded strings"); }
void append_wide_string(wchar_t *, const wchar_t *, size_t) { not_built("bounded strings"); }
int format_wide(wchar_t *, size_t, const wchar_t *, ...) { not_built("bounded strings"); }
