// Not built yet: every operation here fails loudly.
#include "payload/attached_data_reader.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


void open_attached_data() { not_built("the attached data reader"); }
void open_attached_data_at(const uint8_t *, uint64_t) { not_built("the attached data reader"); }
void read_attached_data(void *, uint64_t) { not_built("the attached data reader"); }
void close_attached_data() { not_built("the attached data reader"); }
