// The target directory is made afresh for each run, for the current user
// alone: an existing directory of that name is never used, and removed only
// when a dead run's mark proves it was that run's.
#include "payload/target_directory.h"

#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/security_functions.h"
#include "base/undo_steps.h"
#include "payload/extraction.h"
#include "payload/folder_security.h"
#include "payload/run_mark.h"

namespace {

// The image imports only kernel32 and the run-time library, so the
// security functions are looked up at run time (kernelbase first, see
// base/security_functions).
struct SecurityFunctions {
  decltype(&OpenProcessToken) open_process_token;
  decltype(&GetTokenInformation) get_token_information;
  decltype(&GetLengthSid) get_length_sid;
  decltype(&InitializeAcl) initialize_acl;
  decltype(&AddAccessAllowedAceEx) add_access_allowed_ace_ex;
  decltype(&InitializeSecurityDescriptor) initialize_security_descriptor;
  decltype(&SetSecurityDescriptorDacl) set_security_descriptor_dacl;
  decltype(&SetSecurityDescriptorControl) set_security_descriptor_control;
};

bool find_security_functions(SecurityFunctions *functions) {
  return find_security_function("OpenProcessToken", &functions->open_process_token) &&
         find_security_function("GetTokenInformation", &functions->get_token_information) &&
         find_security_function("GetLengthSid", &functions->get_length_sid) &&
         find_security_function("InitializeAcl", &functions->initialize_acl) &&
         find_security_function("AddAccessAllowedAceEx", &functions->add_access_allowed_ace_ex) &&
         find_security_function("InitializeSecurityDescriptor", &functions->initialize_security_descriptor) &&
         find_security_function("SetSecurityDescriptorDacl", &functions->set_security_descriptor_dacl) &&
         find_security_function("SetSecurityDescriptorControl", &functions->set_security_descriptor_control);
}

bool copy_current_user(const SecurityFunctions &functions, UserOnlySecurity *security) {
  DWORD needed = 0;
  // Fails when the buffer is too small; needed gives the size it wanted. The
  // current process's token needs no open from Windows 8 on
  // (GetCurrentProcessToken); earlier systems refuse that handle.
  HANDLE own_token = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));
  if (functions.get_token_information(own_token, TokenUser, security->token_user, sizeof security->token_user,
                                      &needed)) {
    return true;
  }
  HANDLE token = nullptr;
  if (!functions.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BOOL got =
      functions.get_token_information(token, TokenUser, security->token_user, sizeof security->token_user, &needed);
  CloseHandle(token);
  return got != FALSE;
}

// The levels above the directory that this run made, if any: a copy of the
// directory's path cut at the highest of them (0 units: none made). Written
// before the directory is made, read by the removals at the end.
wchar_t made_parents[kTargetDirectoryUnits];
size_t highest_made_parent_length;

bool is_existing_directory(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Makes the missing levels above directory, top down, and remembers the
// highest one that this call made. A level that cannot be made shows when the
// directory itself is made.
void make_missing_parents(const wchar_t *directory) {
  made_parents[0] = L'\0';
  append_wide_string(made_parents, directory, kTargetDirectoryUnits);
  size_t length = wcslen(made_parents);
  // Climb while a level is missing; the first unit is never a cut.
  size_t cuts[kTargetDirectoryUnits / 2];
  size_t cut_count = 0;
  for (;;) {
    while (length > 1 && made_parents[length - 1] != L'\\') --length;
    if (length <= 1) break;
    --length;
    made_parents[length] = L'\0';
    if (length < 3 || is_existing_directory(made_parents)) break;  // "X:" and roots are never made
    cuts[cut_count++] = length;
  }
  while (cut_count > 0) {
    size_t level = cuts[--cut_count];
    made_parents[0] = L'\0';
    append_wide_string(made_parents, directory, kTargetDirectoryUnits);
    made_parents[level] = L'\0';
    if (CreateDirectoryW(made_parents, nullptr) && highest_made_parent_length == 0) highest_made_parent_length = level;
  }
  made_parents[0] = L'\0';
  append_wide_string(made_parents, directory, kTargetDirectoryUnits);
}

// Once the directory and its mark are gone: the levels above it that this run
// made, when empty, deepest first.
void remove_made_parent_directories() {
  if (highest_made_parent_length == 0) return;
  // Deepest first; one that is not empty (another run's, or the user's files
  // by now) stays, and with it every level above.
  wchar_t level[kTargetDirectoryUnits];
  level[0] = L'\0';
  append_wide_string(level, made_parents, kTargetDirectoryUnits);
  for (size_t length = wcslen(level);;) {
    while (length > 0 && level[length - 1] != L'\\') --length;
    if (length == 0 || length - 1 < highest_made_parent_length) return;
    level[--length] = L'\0';  // now the level above, of length units
    if (!RemoveDirectoryW(level) || length == highest_made_parent_length) return;
  }
}

[[noreturn]] void fail_target_directory(const wchar_t *directory) {
  fail_with_path_line("Error, couldn't create target directory '", directory, "'.");
}

// What stands under a fresh run's name and is not a dead run's: left as it is,
// and the run ends with the line that names it.
[[noreturn]] void fail_reused_run_name(const wchar_t *directory, ReusedRunName found) {
  if (found == ReusedRunName::kInUse) {
    fail_with_path_line("Error, target directory '", directory, "' is in use by another run.");
  }
  if (found == ReusedRunName::kForeignMark) {
    wchar_t mark[kRunMarkPathUnits];
    if (!build_run_mark_path(mark, kRunMarkPathUnits, directory)) silent_guard();
    fail_with_path_line("Error, run mark '", mark, "' was not made by this launcher; remove it and start again.");
  }
  if (found == ReusedRunName::kStuck) fail_target_directory(directory);
  fail_with_path_line("Error, target directory '", directory,
                      "' exists and was not made by this launcher; remove it and start again.");
}

}  // namespace

bool build_user_only_security(UserOnlySecurity *security) {
  SecurityFunctions functions;
  if (!find_security_functions(&functions)) return false;
  if (!copy_current_user(functions, security)) return false;
  PSID user = reinterpret_cast<TOKEN_USER *>(security->token_user)->User.Sid;
  ACL *acl = reinterpret_cast<ACL *>(security->acl);
  DWORD acl_bytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + functions.get_length_sid(user);
  return functions.initialize_acl(acl, acl_bytes, ACL_REVISION) &&
         functions.add_access_allowed_ace_ex(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                             FILE_ALL_ACCESS, user) &&
         functions.initialize_security_descriptor(&security->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         functions.set_security_descriptor_dacl(&security->descriptor, TRUE, acl, FALSE) &&
         functions.set_security_descriptor_control(&security->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

void create_target_directory(const wchar_t *directory) {
  UserOnlySecurity security;
  if (!build_user_only_security(&security)) fail_target_directory(directory);
  // An elevated run's folder is closed to the processes below its level.
  PSECURITY_DESCRIPTOR descriptor = fresh_folder_descriptor(&security.descriptor);
  if (descriptor == nullptr) fail_target_directory(directory);
  make_missing_parents(directory);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Made and marked under the lock: a console event either comes first, and
  // the directory is never made, or finds it marked as this run's to remove.
  lock_unless_interrupted();
  // Must create it: a directory that already exists is someone else's.
  bool made = CreateDirectoryW(directory, &attributes) != FALSE;
  if (made) {
    unpack_directory = directory;
    unpack_directory_owned.store(true);
    main_thread_writing.store(true);
    // From now on a failure ending or a console event removes it, then the
    // levels made above it; the extraction's removal stops the writers first.
    if (highest_made_parent_length != 0) push_undo_step(remove_made_parent_directories);
    push_undo_step(remove_owned_unpack_directory);
  }
  unlock_interruption();
  if (!made) fail_target_directory(directory);
  remember_known_directory(directory);
}

void create_run_directory(const wchar_t *directory) {
  ReusedRunName found = clear_reused_run_name(directory);
  if (found != ReusedRunName::kFree) fail_reused_run_name(directory, found);
  create_target_directory(directory);
  create_run_mark();
}
