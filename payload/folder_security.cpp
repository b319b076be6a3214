#include "payload/folder_security.h"

#include "base/security_functions.h"
#include "base/system_calls.h"

const uint8_t kAdministratorsSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
const uint8_t kHighMandatorySid[12] = {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0, 0};

namespace {

// Looked up at run time as everywhere (base/security_functions): the image
// imports only kernel32 and the run-time library.
struct LabelFunctions {
  decltype(&OpenProcessToken) open_process_token;
  decltype(&GetTokenInformation) get_token_information;
  decltype(&GetSecurityDescriptorDacl) get_security_descriptor_dacl;
  decltype(&GetAce) get_ace;
  decltype(&InitializeAcl) initialize_acl;
  decltype(&AddAccessAllowedAceEx) add_access_allowed_ace_ex;
  decltype(&AddMandatoryAce) add_mandatory_ace;
  decltype(&InitializeSecurityDescriptor) initialize_security_descriptor;
  decltype(&SetSecurityDescriptorOwner) set_security_descriptor_owner;
  decltype(&SetSecurityDescriptorDacl) set_security_descriptor_dacl;
  decltype(&SetSecurityDescriptorSacl) set_security_descriptor_sacl;
  decltype(&SetSecurityDescriptorControl) set_security_descriptor_control;
};

bool find_label_functions(LabelFunctions *functions) {
  return find_security_function("OpenProcessToken", &functions->open_process_token) &&
         find_security_function("GetTokenInformation", &functions->get_token_information) &&
         find_security_function("GetSecurityDescriptorDacl", &functions->get_security_descriptor_dacl) &&
         find_security_function("GetAce", &functions->get_ace) &&
         find_security_function("InitializeAcl", &functions->initialize_acl) &&
         find_security_function("AddAccessAllowedAceEx", &functions->add_access_allowed_ace_ex) &&
         find_security_function("AddMandatoryAce", &functions->add_mandatory_ace) &&
         find_security_function("InitializeSecurityDescriptor", &functions->initialize_security_descriptor) &&
         find_security_function("SetSecurityDescriptorOwner", &functions->set_security_descriptor_owner) &&
         find_security_function("SetSecurityDescriptorDacl", &functions->set_security_descriptor_dacl) &&
         find_security_function("SetSecurityDescriptorSacl", &functions->set_security_descriptor_sacl) &&
         find_security_function("SetSecurityDescriptorControl", &functions->set_security_descriptor_control);
}

constexpr DWORD kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr size_t kAllowedAceBytes = sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;
constexpr size_t kLabelAceBytes = sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE;

// Lives while the folder is made, and for a test that reads it back.
struct ElevatedSecurity {
  alignas(8) uint8_t token_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) uint8_t dacl[sizeof(ACL) + 2 * kAllowedAceBytes];
  alignas(8) uint8_t sacl[sizeof(ACL) + kLabelAceBytes];
  SECURITY_DESCRIPTOR descriptor;
};
ElevatedSecurity elevated_security;

bool copy_token_user(const LabelFunctions &functions, uint8_t *token_user, DWORD room) {
  HANDLE token = nullptr;
  if (!functions.open_process_token(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  // Fails when the buffer is too small; needed gives the size it wanted.
  BOOL got = functions.get_token_information(token, TokenUser, token_user, room, &needed);
  CloseHandle(token);
  return got != FALSE;
}

// The user as the user-only descriptor names it in its one entry: read
// there, the token is not asked a second time.
PSID user_of(const LabelFunctions &functions, PSECURITY_DESCRIPTOR user_only) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  void *ace = nullptr;
  if (!functions.get_security_descriptor_dacl(user_only, &present, &dacl, &defaulted) || !present || dacl == nullptr ||
      !functions.get_ace(dacl, 0, &ace) || static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return nullptr;
  }
  return &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
}

PSECURITY_DESCRIPTOR build_descriptor(const LabelFunctions &functions, PSID user) {
  ElevatedSecurity &security = elevated_security;
  PSID administrators = const_cast<uint8_t *>(kAdministratorsSid);
  PSID high = const_cast<uint8_t *>(kHighMandatorySid);
  ACL *dacl = reinterpret_cast<ACL *>(security.dacl);
  ACL *sacl = reinterpret_cast<ACL *>(security.sacl);
  // The owner is set, not left to the token's default: an elevated token
  // holds the administrators group as a possible owner, a Medium one never.
  bool built =
      functions.initialize_acl(dacl, sizeof security.dacl, ACL_REVISION) &&
      functions.add_access_allowed_ace_ex(dacl, ACL_REVISION, kInheritedByAll, FILE_ALL_ACCESS, user) &&
      functions.add_access_allowed_ace_ex(dacl, ACL_REVISION, kInheritedByAll, FILE_ALL_ACCESS, administrators) &&
      functions.initialize_acl(sacl, sizeof security.sacl, ACL_REVISION) &&
      functions.add_mandatory_ace(sacl, ACL_REVISION, kInheritedByAll, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, high) &&
      functions.initialize_security_descriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      functions.set_security_descriptor_owner(&security.descriptor, administrators, FALSE) &&
      functions.set_security_descriptor_dacl(&security.descriptor, TRUE, dacl, FALSE) &&
      functions.set_security_descriptor_sacl(&security.descriptor, TRUE, sacl, FALSE) &&
      functions.set_security_descriptor_control(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  return built ? &security.descriptor : nullptr;
}

}  // namespace

PSECURITY_DESCRIPTOR build_elevated_folder_descriptor() {
  LabelFunctions functions;
  ElevatedSecurity &security = elevated_security;
  if (!find_label_functions(&functions) ||
      !copy_token_user(functions, security.token_user, sizeof security.token_user)) {
    return nullptr;
  }
  return build_descriptor(functions, reinterpret_cast<TOKEN_USER *>(security.token_user)->User.Sid);
}

PSECURITY_DESCRIPTOR fresh_folder_descriptor(PSECURITY_DESCRIPTOR user_only) {
  if (!system_calls.process_runs_elevated(GetCurrentProcess())) return user_only;
  LabelFunctions functions;
  if (!find_label_functions(&functions)) return nullptr;
  PSID user = user_of(functions, user_only);
  return user != nullptr ? build_descriptor(functions, user) : nullptr;
}
