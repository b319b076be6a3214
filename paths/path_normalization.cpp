// Not built yet: every operation here fails loudly.
#include "paths/path_normalization.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


void resolve_final_path(wchar_t *, size_t) { not_built("path normalization"); }
void shorten_directory_part(wchar_t *, size_t) { not_built("path normalization"); }
void normalize_executable_path(wchar_t *, size_t) { not_built("path normalization"); }
