#include "launcher/folder_release.h"

#include <errno.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "paths/run_identity.h"

namespace {

// "<event>:<parent>:<started>": the handle values as the documented 32-bit
// numbers that a handle's value is (HandleToLong, LongToHandle).
constexpr size_t kReleaseValueUnits = 48;

// The parent's handles, from prepare_folder_release until release_folder;
// the application's start is the parent's until the process ends.
HANDLE folder_released;
HANDLE own_process;
HANDLE application_started;
// The child's, from the word until it announces the application's start.
HANDLE start_to_announce;

bool read_handle(const wchar_t **text, wchar_t stop, HANDLE *handle) {
  wchar_t *end = nullptr;
  errno = 0;
  long value = wcstol(*text, &end, 10);
  if (errno == ERANGE || end == *text || *end != stop || value == 0) return false;
  *handle = LongToHandle(value);
  *text = end + (stop != L'\0' ? 1 : 0);
  return true;
}

}  // namespace

bool prepare_folder_release() {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  // Manual reset: once set it stays set, however late the child looks.
  folder_released = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  if (folder_released == nullptr) return false;
  // Synchronize alone: the child may wait for the parent's end, nothing else.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &own_process, SYNCHRONIZE, TRUE,
                       0)) {
    CloseHandle(folder_released);
    folder_released = nullptr;
    return false;
  }
  // Without it the word still works; the collection then starts at once.
  application_started = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  wchar_t value[kReleaseValueUnits];
  format_wide(value, kReleaseValueUnits, L"%ld:%ld:%ld", HandleToLong(folder_released), HandleToLong(own_process),
              HandleToLong(application_started));
  set_environment_value(kFolderReleaseVariable, value);
  return true;
}

HANDLE application_start_event() { return application_started; }

void release_folder() {
  SetEvent(folder_released);
  CloseHandle(folder_released);
  CloseHandle(own_process);
  folder_released = nullptr;
  own_process = nullptr;
}

void wait_for_folder_release() {
  wchar_t *value = get_environment_value(kFolderReleaseVariable);
  if (value == nullptr) return;
  set_environment_value(kFolderReleaseVariable, nullptr);
  const wchar_t *text = value;
  HANDLE waited[2] = {};
  HANDLE started = nullptr;
  // The last value is 0 when the parent has no event for the start.
  bool read = read_handle(&text, L':', &waited[0]) && read_handle(&text, L':', &waited[1]) &&
              (wcscmp(text, L"0") == 0 || read_handle(&text, L'\0', &started));
  free(value);
  if (!read) return;  // not written by a parent: no parent checks the folder
  // Returns the index of the signalled handle (the lower when both are);
  // WAIT_FAILED for values that are no parent's handles, whose writer checks
  // nothing either, and which are then left alone.
  DWORD ended = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
  if (ended == WAIT_FAILED) return;
  CloseHandle(waited[0]);
  CloseHandle(waited[1]);
  // The parent ended without its word: it reported what went wrong, or was
  // ended itself; the folder is not this run's to use.
  if (ended == WAIT_OBJECT_0 + 1) ExitProcess(kFailureExitCode);
  start_to_announce = started;
}

void announce_application_start() {
  if (start_to_announce == nullptr) return;
  SetEvent(start_to_announce);
  CloseHandle(start_to_announce);
  start_to_announce = nullptr;
}
