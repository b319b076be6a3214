#include "launcher/folder_release.h"

#include <stdint.h>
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

// NtQueryObject's type information: the type's name, then room the system
// fills; the record is the driver kit's, so it is written out here.
using QueryObjectFunction = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);
constexpr int kObjectTypeInformationClass = 2;
constexpr size_t kObjectTypeBytes = 1024;
struct ObjectTypeName {
  USHORT length;  // in bytes, without a NUL
  USHORT maximum_length;
  PWSTR buffer;
};

// True when handle is a handle of this process to an object of the named type.
bool handle_has_type(HANDLE handle, const wchar_t *type) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  auto query = reinterpret_cast<QueryObjectFunction>(reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryObject")));
  if (query == nullptr) return false;
  alignas(8) uint8_t information[kObjectTypeBytes];
  ULONG returned = 0;
  // A negative status is a failure: no such handle, or no room for the name.
  if (query(handle, kObjectTypeInformationClass, information, sizeof information, &returned) < 0) return false;
  const ObjectTypeName *name = reinterpret_cast<const ObjectTypeName *>(information);
  size_t units = wcslen(type);
  return name->buffer != nullptr && name->length == units * sizeof(wchar_t) && wmemcmp(name->buffer, type, units) == 0;
}

// A handle value as the parent wrote it: digits alone, a real handle's value
// (positive, a multiple of four: never a pseudo-handle) in this process, of
// the given type; "0" stands for none where none is allowed.
bool read_handle(const wchar_t **text, wchar_t stop, const wchar_t *type, bool none_allowed, HANDLE *handle) {
  const wchar_t *end = *text;
  while (*end >= L'0' && *end <= L'9') ++end;
  if (end == *text || *end != stop || end - *text > 10) return false;
  uint64_t value = 0;
  for (const wchar_t *unit = *text; unit < end; ++unit) value = value * 10 + static_cast<uint64_t>(*unit - L'0');
  *text = end + (stop != L'\0' ? 1 : 0);
  if (value == 0 && none_allowed) {
    *handle = nullptr;
    return true;
  }
  if (value == 0 || value > 0x7FFFFFFF || value % 4 != 0) return false;
  *handle = LongToHandle(static_cast<long>(value));
  return handle_has_type(*handle, type);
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

bool folder_release_named() {
  wchar_t *value = get_environment_value(kFolderReleaseVariable);
  free(value);
  return value != nullptr;
}

void wait_for_folder_release() {
  wchar_t *value = get_environment_value(kFolderReleaseVariable);
  if (value == nullptr) fail_with_output_line(kFolderReleaseMessage);
  set_environment_value(kFolderReleaseVariable, nullptr);
  const wchar_t *text = value;
  HANDLE waited[2] = {};
  HANDLE started = nullptr;
  bool read = read_handle(&text, L':', L"Event", false, &waited[0]) &&
              read_handle(&text, L':', L"Process", false, &waited[1]) &&
              read_handle(&text, L'\0', L"Event", true, &started);
  free(value);
  if (!read) fail_with_output_line(kFolderReleaseMessage);
  // Returns the index of the signalled handle (the lower when both are).
  DWORD ended = WaitForMultipleObjects(2, waited, FALSE, INFINITE);
  if (ended == WAIT_FAILED) fail_with_output_line(kFolderReleaseMessage);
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
