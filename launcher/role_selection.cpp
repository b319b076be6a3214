// Not built yet: every operation here fails loudly.
#include "launcher/role_selection.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


wchar_t target_directory[kTargetDirectoryUnits];
wchar_t normalized_own_path[kOwnPathUnits];
int program_argument_count;
wchar_t **program_arguments;
bool detect_parent_instance() { not_built("role selection"); }
void prepare_parent_environment() { not_built("role selection"); }
void resolve_target_directory() { not_built("role selection"); }
int run_launcher() { not_built("role selection"); }
