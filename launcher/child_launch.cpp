// Not built yet: every operation here fails loudly.
#include "launcher/child_launch.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


wchar_t child_command_line[kChildCommandLineUnits];
int run_child_instance() { not_built("child launch"); }
void set_child_environment() { not_built("child launch"); }
void build_child_command_line() { not_built("child launch"); }
void append_child_argument(const wchar_t *) { not_built("child launch"); }
