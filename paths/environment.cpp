// Not built yet: every operation here fails loudly.
#include "paths/environment.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


wchar_t *get_environment_value(const char *) { not_built("environment access"); }
void set_environment_value(const char *, const wchar_t *) { not_built("environment access"); }
