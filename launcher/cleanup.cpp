// Not built yet: every operation here fails loudly.
#include "launcher/cleanup.h"
#include <stdio.h>
#include <stdlib.h>

namespace {
[[noreturn]] void not_built(const char *what) {
  fprintf(stderr, "Error, %s is not built yet.\n", what);
  exit(2);
}
}  // namespace


HANDLE child_process_handle;
SRWLOCK child_process_lock = SRWLOCK_INIT;
BOOL WINAPI console_ctrl_handler(DWORD) { not_built("console control handling"); }
void cleanup_child_and_directory() { not_built("clean-up"); }
