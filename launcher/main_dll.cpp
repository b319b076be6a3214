// Not built yet: every operation here fails loudly.
#include "launcher/main_dll.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


int start_main_dll() { not_built("main DLL start"); }
