#include "launcher/role_selection.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/main_dll.h"
#include "paths/directory_removal.h"
#include "paths/directory_spec.h"
#include "paths/path_normalization.h"
#include "paths/run_identity.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "payload/kept_directory.h"
#include "payload/target_directory.h"

namespace {

// In turn the candidate parent's image path and the full-path result.
wchar_t work_buffer[kWorkBufferUnits];
// The own image path in its comparable form, once a parent check needs it.
wchar_t normalized_own_path[kOwnPathUnits];

void fill_normalized_own_path() {
  if (normalized_own_path[0] != L'\0') return;
  fill_reported_own_path();
  append_wide_string(normalized_own_path, reported_own_path, kOwnPathUnits);
  normalize_executable_path(normalized_own_path, kOwnPathUnits);
}

// The process id named by TRAVEK_ONEFILE_PARENT, when it is a whole base-10
// number in the signed 32-bit range (leading blanks and one sign allowed).
bool read_parent_process_id(long *process_id) {
  wchar_t *value = get_environment_value(kParentVariable);
  if (value == nullptr) return false;
  wchar_t *end = nullptr;
  errno = 0;
  *process_id = wcstol(value, &end, 10);
  bool whole_number = errno != ERANGE && end != value && *end == L'\0';
  free(value);
  return whole_number;
}

}  // namespace

bool detect_parent_instance() {
  long process_id = 0;
  if (!read_parent_process_id(&process_id)) return false;

  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(process_id));
  if (process == nullptr) return false;

  // The candidate's path is read and normalized in the same capacity as the
  // own path, so a parent is always recognised whenever it could be launched.
  // Returns the length without the NUL; under Wine the size itself, with no
  // NUL, when the path did not fit.
  DWORD length = system_calls.get_module_file_name_ex(process, nullptr, work_buffer, kOwnPathUnits);
  bool read = length != 0 && length < kOwnPathUnits;

  // The same text names the same file, so only paths that differ need the
  // normalized comparison, whose short-name queries cost a child's start-up
  // milliseconds.
  fill_reported_own_path();
  bool same_executable = read && wcscmp(work_buffer, reported_own_path) == 0;
  if (read && !same_executable) {
    normalize_executable_path(work_buffer, kOwnPathUnits);
    fill_normalized_own_path();
    same_executable = wcscmp(work_buffer, normalized_own_path) == 0;
  }
  CloseHandle(process);
  return same_executable;
}

void prepare_parent_environment() {
  // A fresh run identity: whatever an earlier run left in the environment goes.
  set_environment_value(kStartVariable, nullptr);
  set_environment_value(kTimeMicrosecondsVariable, nullptr);
  set_environment_value(kRandomVariable, nullptr);

  char process_id_text[kProcessIdTextBytes];
  snprintf(process_id_text, sizeof process_id_text, "%ld", static_cast<long>(GetCurrentProcessId()));
  wchar_t process_id[kProcessIdTextBytes] = {};
  append_narrow_string(process_id, process_id_text, kProcessIdTextBytes);
  set_environment_value(kParentVariable, process_id);
}

void resolve_target_directory() {
  target_directory_kept = directory_spec_names_kept_directory(travek_target_directory_spec);
  // A spec that gives no folder ends the run before anything is made; so does
  // a bare drive ("C:" of a root folder), which would name the drive's current
  // directory.
  if (!expand_directory_spec(target_directory, travek_target_directory_spec, kTargetDirectoryUnits) ||
      (target_directory[0] != L'\0' && target_directory[1] == L':' && target_directory[2] == L'\0')) {
    fail_unusable_spec(travek_target_directory_spec);
  }

  // Returns the length without the NUL; 0 on failure, the buffer size or more
  // when it did not fit.
  DWORD length = GetFullPathNameW(target_directory, kTargetDirectoryUnits, work_buffer, nullptr);
  if (length < 1 || length > kTargetDirectoryUnits - 1) silent_guard();
  target_directory[0] = L'\0';
  append_wide_string(target_directory, work_buffer, kTargetDirectoryUnits);

  // Never a drive's root or a share, nor a path that the removal at the end
  // could not take: such a folder is refused before anything is made in it.
  if (build_extended_path(target_directory, work_buffer, kWorkBufferUnits) == 0) {
    fail_unusable_spec(travek_target_directory_spec);
  }
}

int run_launcher() {
  // The current directory leaves the DLL search order before anything loads.
  SetDllDirectoryW(L"");

  bool child_instance = detect_parent_instance();
  if (!child_instance) prepare_parent_environment();
  resolve_target_directory();

  // The handler is in place before the header test and the first file, and
  // the directory it removes is final by now.
  if (!child_instance && !system_calls.set_console_ctrl_handler(console_ctrl_handler, TRUE)) {
    fail_with_output_line("Error, failed to register signal handler.");
  }

  open_attached_data();

  if (!child_instance) {
    // Marks the directory as this run's to remove only once it has made it:
    // a directory that was already there is never removed.
    if (target_directory_kept) {
      prepare_kept_directory();
    } else {
      create_target_directory(target_directory);
      extract_entries();
    }
    return run_child_instance();
  }
  record_main_dll_path();
  return start_main_dll();
}
