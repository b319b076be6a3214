#include "launcher/role_selection.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/owned_handle.h"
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
// number of digits alone within the range of process ids.
bool read_parent_process_id(DWORD *process_id) {
  wchar_t *value = get_environment_value(kParentVariable);
  if (value == nullptr) return false;
  uint64_t number = 0;
  bool whole_number = read_decimal_value(value, 0xFFFFFFFFu, &number);
  free(value);
  *process_id = static_cast<DWORD>(number);
  return whole_number;
}

// The named process is this very executable: its path is read and normalized
// in the same capacity as the own path, so a parent is always recognised
// whenever it could be launched.
bool runs_own_executable(HANDLE process) {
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
  return same_executable;
}

uint64_t read_creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return UINT64_MAX;
  return file_time_ticks(created);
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

// Nested starts climb through programs of the application between two runs
// (a build tool calling a build tool calling the launcher again), a few per level.
constexpr int kAncestorSteps = 4 * kNestingDepthLimit;

ParentRelation find_parent_relation() {
  DWORD named = 0;
  if (!read_parent_process_id(&named) || !inherited_identity_in_alphabet()) return ParentRelation::kNone;
  // An elevated process takes nothing from a chain that holds a process
  // below its level: that one could have written the values.
  bool elevated = system_calls.process_runs_elevated(GetCurrentProcess());

  // The chain of real parents, each created no later than the one below it,
  // so that an id the system handed out again never counts. Limited query
  // access is granted across integrity levels where reading memory is not.
  OwnedHandle below(nullptr);
  uint64_t below_created = read_creation_time(GetCurrentProcess());
  for (int step = 0; step < kAncestorSteps; ++step) {
    DWORD parent_id = 0;
    if (!system_calls.query_real_parent_process_id(below.valid() ? below.get() : GetCurrentProcess(), &parent_id)) {
      return ParentRelation::kNone;
    }
    OwnedHandle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, parent_id));
    if (!parent.valid()) return ParentRelation::kNone;
    uint64_t created = read_creation_time(parent.get());
    if (created == UINT64_MAX || created > below_created) return ParentRelation::kNone;
    if (elevated && !system_calls.process_runs_elevated(parent.get())) return ParentRelation::kNone;
    if (parent_id == named) {
      // Running, not just openable: an ended parent is removing its folder.
      bool running = WaitForSingleObject(parent.get(), 0) == WAIT_TIMEOUT;
      // The creator is named whatever may keep its path from being read; one
      // that ended before its word leaves a child that ends with it.
      if (step == 0) {
        return running || folder_release_named() ? ParentRelation::kCreatedByParent : ParentRelation::kNone;
      }
      return running && runs_own_executable(parent.get()) ? ParentRelation::kNestedStart : ParentRelation::kNone;
    }
    below.reset(parent.release());
    below_created = created;
  }
  return ParentRelation::kNone;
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

namespace {

// A child goes on only while it holds its run's folder: the fresh folder's
// mark, bound to that folder, or the kept directory's marker.
bool hold_run_folder() {
  if (target_directory_kept) return hold_kept_directory_marker();
  return hold_run_mark(target_directory) == RunMarkHold::kHeld;
}

// No folder to hold (never made, gone, or its parent removing it): the start
// makes a run of its own, as an application that restarts itself needs.
void become_fresh_parent() {
  announce_application_start();
  prepare_parent_environment();
  resolve_target_directory();
}

void register_console_handler() {
  // The handler is in place before the header test and the first file, and
  // the directory it removes is final by now.
  if (!system_calls.set_console_ctrl_handler(console_ctrl_handler, TRUE)) {
    fail_with_output_line("Error, failed to register signal handler.");
  }
}

}  // namespace

int run_launcher() {
  // From here on, a failure where the lines reach nobody is also shown.
  set_failure_dialog(show_failure_dialog);
  // The current directory leaves the DLL search order before anything loads.
  SetDllDirectoryW(L"");

  ParentRelation relation = find_parent_relation();
  bool child_instance = relation != ParentRelation::kNone;
  if (!child_instance) prepare_parent_environment();
  resolve_target_directory();
  // A nested start joins a run whose folder is ready; a release named to it
  // is no parent's word for it.
  if (relation == ParentRelation::kNestedStart) {
    set_environment_value(kFolderReleaseVariable, nullptr);
    if (!hold_run_folder()) {
      child_instance = false;
      become_fresh_parent();
    }
  }
  if (!child_instance) register_console_handler();

  open_attached_data();

  // Nothing in the folder is touched before the parent has made it ready,
  // and nothing of the stream is decoded: a stream that fails does so in the
  // parent alone, with one line. The folder is held once it is ready.
  if (relation == ParentRelation::kCreatedByParent) {
    wait_for_folder_release();
    if (!hold_run_folder()) {
      child_instance = false;
      become_fresh_parent();
      register_console_handler();
    }
  }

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
    create_run_directory(target_directory);
    // Unpacked while the child starts; a main program starts once it is unpacked.
    if (main_is_program()) return run_main_program(extract_entries);
    return run_child_instance(extract_entries);
  }
  record_main_dll_path();
  return start_main_dll();
}
