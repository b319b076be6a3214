// The target directory is made afresh for each run, for the current user
// alone: an existing directory of that name is never used or removed.
#include "payload/target_directory.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/system_library.h"
#include "payload/extraction.h"

namespace {

// The image imports only kernel32 and the run-time library, so the
// security functions are looked up in advapi32 at run time.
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

template <typename Function>
bool find_function(HMODULE module, const char *name, Function *function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return *function != nullptr;
}

bool find_security_functions(SecurityFunctions *functions) {
  HMODULE advapi = load_system_library(L"advapi32.dll");  // stays loaded for the process
  if (advapi == nullptr) return false;
  return find_function(advapi, "OpenProcessToken", &functions->open_process_token) &&
         find_function(advapi, "GetTokenInformation", &functions->get_token_information) &&
         find_function(advapi, "GetLengthSid", &functions->get_length_sid) &&
         find_function(advapi, "InitializeAcl", &functions->initialize_acl) &&
         find_function(advapi, "AddAccessAllowedAceEx", &functions->add_access_allowed_ace_ex) &&
         find_function(advapi, "InitializeSecurityDescriptor", &functions->initialize_security_descriptor) &&
         find_function(advapi, "SetSecurityDescriptorDacl", &functions->set_security_descriptor_dacl) &&
         find_function(advapi, "SetSecurityDescriptorControl", &functions->set_security_descriptor_control);
}

bool copy_current_user(const SecurityFunctions &functions, UserOnlySecurity *security) {
  HANDLE token = nullptr;
  if (!functions.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  // Fails when the buffer is too small; needed gives the size it wanted.
  BOOL got =
      functions.get_token_information(token, TokenUser, security->token_user, sizeof security->token_user, &needed);
  CloseHandle(token);
  return got != FALSE;
}

[[noreturn]] void fail_target_directory(const wchar_t *directory) {
  fail_with_path_line("Error, couldn't create target directory '", directory, "'.");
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
  create_parent_directories(directory);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &security.descriptor, FALSE};
  // Made and marked under the lock: a console event either comes first, and
  // the directory is never made, or finds it marked as this run's to remove.
  lock_unless_interrupted();
  // Must create it: a directory that already exists is someone else's.
  bool made = CreateDirectoryW(directory, &attributes) != FALSE;
  if (made) {
    unpack_directory = directory;
    extraction_started.store(true);
    main_thread_writing.store(true);
    // From now on a failure ending removes it.
    set_failure_cleanup(remove_target_directory_after_failure);
  }
  unlock_interruption();
  if (!made) fail_target_directory(directory);
  remember_known_directory(directory);
}
