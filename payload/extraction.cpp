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


std::atomic<bool> extraction_started{false};
wchar_t entry_name[kEntryNameUnits];
wchar_t target_path[kTargetPathUnits];
wchar_t main_dll_path[kMainDllPathUnits];
bool read_entry_name() { not_built("extraction"); }
void build_target_path() { not_built("extraction"); }
void extract_entries() { not_built("extraction"); }
void record_main_dll_path() { not_built("extraction"); }
void create_parent_directories(const wchar_t *) { not_built("extraction"); }
bool ensure_directory(const wchar_t *) { not_built("extraction"); }
