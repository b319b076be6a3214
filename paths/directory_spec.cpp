// Not built yet: every operation here fails loudly.
#include "paths/directory_spec.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


bool expand_directory_spec(wchar_t *, const wchar_t *, size_t) { not_built("spec expansion"); }
