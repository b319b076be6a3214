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
#include "base/system_values.h"
#include "base/user_interface.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/folder_release.h"
#include "launcher/main_dll.h"
#include "launcher/main_program.h"
#include "launcher/progress_window.h"
#include "paths/directory_removal.h"
#include "paths/directory_spec.h"
#include "paths/path_normalization.h"
#include "paths/run_identity.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "payload/kept_directory.h"
#include "payload/run_mark.h"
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

constexpr size_t kDepthTagBytes = 8;
constexpr size_t kDepthValueUnits = 64;

// The build's tag in the depth variable: the first bytes of its attached
// data's digest, so that another executable's runs never count.
void format_depth_tag(wchar_t (&tag)[2 * kDepthTagBytes + 1]) {
  for (size_t i = 0; i < 2 * kDepthTagBytes; ++i) tag[i] = static_cast<wchar_t>(attached_data_digest_hex_digit(i));
  tag[2 * kDepthTagBytes] = L'\0';
}

// "<depth>:<tag>": how many parents of this build stand above this process.
// Anything else, another build's tag included, counts as none.
long read_inherited_nesting_depth() {
  wchar_t *value = get_environment_value(kNestingDepthVariable);
  if (value == nullptr) return 0;
  wchar_t tag[2 * kDepthTagBytes + 1];
  format_depth_tag(tag);
  wchar_t *end = nullptr;
  errno = 0;
  long depth = wcstol(value, &end, 10);
  bool ours = errno != ERANGE && end != value && depth >= 0 && *end == L':' && wcscmp(end + 1, tag) == 0;
  free(value);
  return ours ? depth : 0;
}

}  // namespace

ParentRelation find_parent_relation() {
  long process_id = 0;
  if (!read_parent_process_id(&process_id)) return ParentRelation::kNone;

  // The process that created this one and is named as the parent: its child,
  // whatever may keep its image path from being read.
  DWORD real_parent = 0;
  if (system_calls.query_real_parent_process_id(&real_parent) && real_parent == static_cast<DWORD>(process_id)) {
    return ParentRelation::kCreatedByParent;
  }

  // A nested start: the named process must run this very executable. Limited
  // query access is granted across integrity levels where reading its memory
  // is not.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process_id));
  if (process == nullptr) return ParentRelation::kNone;

  // The candidate's path is read and normalized in the same capacity as the
  // own path, so a parent is always recognised whenever it could be launched.
  bool read = fill_text_buffer(work_buffer, kOwnPathUnits, [&](wchar_t *buffer, DWORD room) {
                // The room goes in, the length comes back; FALSE when the path did not fit.
                DWORD length = room;
                return system_calls.query_process_image_name(process, 0, buffer, &length) ? length : 0;
              }) != 0;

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
  return same_executable ? ParentRelation::kNestedStart : ParentRelation::kNone;
}

bool detect_parent_instance() { return find_parent_relation() != ParentRelation::kNone; }

void prepare_parent_environment() {
  // A fresh run identity: whatever an earlier run left in the environment goes.
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.variable != nullptr) set_environment_value(token.variable, nullptr);
  }
  set_environment_value(kFolderReleaseVariable, nullptr);

  char process_id_text[kProcessIdTextBytes];
  snprintf(process_id_text, sizeof process_id_text, "%ld", static_cast<long>(GetCurrentProcessId()));
  wchar_t process_id[kProcessIdTextBytes] = {};
  append_narrow_string(process_id, process_id_text, kProcessIdTextBytes);
  set_environment_value(kParentVariable, process_id);

  // However the role checks fail, runs of one build never start each other
  // without end.
  long depth = read_inherited_nesting_depth();
  if (depth >= kNestingDepthLimit) fail_with_output_line(kNestingDepthMessage);
  wchar_t tag[2 * kDepthTagBytes + 1];
  format_depth_tag(tag);
  wchar_t depth_value[kDepthValueUnits];
  format_wide(depth_value, kDepthValueUnits, L"%ld:%ls", depth + 1, tag);
  set_environment_value(kNestingDepthVariable, depth_value);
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

  // Into the work buffer, but no longer than the target directory can hold.
  size_t length = fill_text_buffer(work_buffer, kTargetDirectoryUnits, [](wchar_t *buffer, DWORD room) {
    return GetFullPathNameW(target_directory, room, buffer, nullptr);
  });
  if (length == 0) silent_guard();
  target_directory[0] = L'\0';
  append_wide_string(target_directory, work_buffer, kTargetDirectoryUnits);

  // Never a drive's root or a share, nor a path that the removal at the end
  // could not take: such a folder is refused before anything is made in it.
  if (build_extended_path(target_directory, work_buffer, kWorkBufferUnits) == 0) {
    fail_unusable_spec(travek_target_directory_spec);
  }
}

int run_launcher() {
  // From here on, a failure where the lines reach nobody is also shown.
  set_failure_dialog(show_failure_dialog);
  // The current directory leaves the DLL search order before anything loads.
  SetDllDirectoryW(L"");

  ParentRelation relation = find_parent_relation();
  bool child_instance = relation != ParentRelation::kNone;
  if (!child_instance) prepare_parent_environment();
  resolve_target_directory();
  // Every instance in a fresh folder holds its mark; the parent's own child
  // once the folder is ready (below). A nested start that finds the parent
  // removing the folder would join a run that is ending: it makes a run of
  // its own.
  if (relation == ParentRelation::kNestedStart && !target_directory_kept &&
      hold_run_mark(target_directory) == RunMarkHold::kEnding) {
    child_instance = false;
    prepare_parent_environment();
    resolve_target_directory();
  }

  // The handler is in place before the header test and the first file, and
  // the directory it removes is final by now.
  if (!child_instance && !system_calls.set_console_ctrl_handler(console_ctrl_handler, TRUE)) {
    fail_with_output_line("Error, failed to register signal handler.");
  }

  open_attached_data();

  if (!child_instance) {
    start_progress_window();
    // Marks the directory as this run's to remove only once it has made it:
    // a directory that was already there is never removed.
    // A kept directory has its files checked, or the payload unpacked into
    // it, while the child starts (launcher/child_launch).
    if (target_directory_kept) {
      prepare_kept_directory();
      if (main_is_program()) return run_main_program(check_kept_directory_files);
      return run_child_instance(check_kept_directory_files);
    }
    create_target_directory(target_directory);
    create_run_mark();
    // Unpacked while the child starts; a main program starts once it is unpacked.
    if (main_is_program()) return run_main_program(extract_entries);
    return run_child_instance(extract_entries);
  }
  // Nothing in the folder is touched before the parent has made it ready,
  // and nothing of the stream is decoded: a stream that fails does so in the
  // parent alone, with one line.
  wait_for_folder_release();
  record_main_dll_path();
  if (target_directory_kept) {
    hold_kept_directory_marker();
  } else if (relation == ParentRelation::kCreatedByParent) {
    hold_run_mark(target_directory);
  }
  return start_main_dll();
}
