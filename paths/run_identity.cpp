// Not built yet: every operation here fails loudly.
#include "paths/run_identity.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


void append_run_identity_value(RunIdentityToken, wchar_t *, size_t) { not_built("run identity"); }
void fill_random_bytes(uint8_t *) { not_built("run identity"); }
void fill_random_bytes_from_seed(uint32_t, uint8_t *) { not_built("run identity"); }
void encode_random_text(const uint8_t *, wchar_t *) { not_built("run identity"); }
