#include "base/run_state.h"

#include "base/platform.h"

wchar_t target_directory[kTargetDirectoryUnits];
bool target_directory_kept;
const wchar_t *unpack_directory = target_directory;
std::atomic<bool> unpack_directory_owned{false};
wchar_t reported_own_path[kOwnPathUnits];
int program_argument_count;
wchar_t **program_arguments;

void fill_reported_own_path() {
  if (reported_own_path[0] != L'\0') return;
  // Returns the length without the NUL; the size means it was cut. The result
  // is not needed: a cut path can never be launched, so no child ever asks.
  GetModuleFileNameW(nullptr, reported_own_path, kOwnPathUnits);
}
