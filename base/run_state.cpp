#include "base/run_state.h"

#include "base/platform.h"
#include "base/system_values.h"

wchar_t target_directory[kTargetDirectoryUnits];
bool target_directory_kept;
const wchar_t *unpack_directory = target_directory;
std::atomic<bool> unpack_directory_owned{false};
wchar_t reported_own_path[kOwnPathUnits];
int program_argument_count;
wchar_t **program_arguments;

void fill_reported_own_path() {
  if (reported_own_path[0] != L'\0') return;
  // A cut path stays as the call left it: it can never be launched, so no
  // child ever asks.
  fill_text_buffer(reported_own_path, kOwnPathUnits,
                   [](wchar_t *buffer, DWORD room) { return GetModuleFileNameW(nullptr, buffer, room); });
}
