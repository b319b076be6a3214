// Not built yet: every operation here fails loudly.
#include "payload/extraction.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


void create_target_directory() { not_built("target directory creation"); }
