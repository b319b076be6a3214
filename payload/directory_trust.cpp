#include "payload/directory_trust.h"

#include <string.h>

#include "base/security_functions.h"
#include "payload/target_directory.h"

namespace {

// Every right that changes what the directory holds or who may use it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// S-1-5-18 (the system) and S-1-5-32-544 (the administrators): accounts that
// can take any file anyway. An elevated user's new files belong to the latter.
constexpr uint8_t kLocalSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
constexpr uint8_t kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

size_t sid_bytes(const void *sid) { return 8 + 4 * static_cast<size_t>(static_cast<const uint8_t *>(sid)[1]); }

bool same_sid(const void *a, const void *b, size_t b_room) {
  size_t bytes = sid_bytes(a);
  return b_room >= 8 && sid_bytes(b) == bytes && bytes <= b_room && memcmp(a, b, bytes) == 0;
}

bool is_trusted_account(const void *sid, size_t room, const SID *user) {
  return same_sid(user, sid, room) || same_sid(kLocalSystemSid, sid, room) || same_sid(kAdministratorsSid, sid, room);
}

// The directory's owner and access list as one self-relative descriptor: at
// most the header, the largest SID and an access list of 16-bit size.
constexpr size_t kDirectorySecurityBytes = 20 + SECURITY_MAX_SID_SIZE + 65536;
alignas(8) uint8_t directory_security[kDirectorySecurityBytes];

// GetKernelObjectSecurity asks the same of the handle as GetSecurityInfo does
// for a file object, without advapi32 where kernelbase has the functions.
struct TrustFunctions {
  decltype(&GetKernelObjectSecurity) get_kernel_object_security;
  decltype(&GetSecurityDescriptorOwner) get_security_descriptor_owner;
  decltype(&GetSecurityDescriptorDacl) get_security_descriptor_dacl;
};

bool find_trust_functions(TrustFunctions *functions) {
  return find_security_function("GetKernelObjectSecurity", &functions->get_kernel_object_security) &&
         find_security_function("GetSecurityDescriptorOwner", &functions->get_security_descriptor_owner) &&
         find_security_function("GetSecurityDescriptorDacl", &functions->get_security_descriptor_dacl);
}

bool volume_keeps_access_lists(HANDLE directory) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(directory, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The directory's security, judged; kOtherOwner when it cannot be read.
DirectoryTrust judge_open_directory(HANDLE directory) {
  UserOnlySecurity current;
  TrustFunctions functions;
  if (!find_trust_functions(&functions) || !build_user_only_security(&current)) return DirectoryTrust::kOtherOwner;
  PSECURITY_DESCRIPTOR descriptor = directory_security;
  DWORD needed = 0;
  // FALSE when the buffer is too small (needed gives the size it wanted),
  // which no owner and access list can make it.
  if (!functions.get_kernel_object_security(directory, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            descriptor, kDirectorySecurityBytes, &needed)) {
    return DirectoryTrust::kOtherOwner;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL dacl_present = FALSE;
  BOOL defaulted = FALSE;
  if (!functions.get_security_descriptor_owner(descriptor, &owner, &defaulted) ||
      !functions.get_security_descriptor_dacl(descriptor, &dacl_present, &dacl, &defaulted)) {
    return DirectoryTrust::kOtherOwner;
  }
  if (!dacl_present) dacl = nullptr;  // no list: everyone has every right, as with a null one
  const SID *user = static_cast<const SID *>(reinterpret_cast<TOKEN_USER *>(current.token_user)->User.Sid);
  return judge_directory_security(static_cast<const SID *>(owner), dacl, user);
}

}  // namespace

DirectoryTrust judge_directory_security(const SID *owner, const ACL *dacl, const SID *user) {
  if (owner == nullptr || !is_trusted_account(owner, sid_bytes(owner), user)) return DirectoryTrust::kOtherOwner;
  if (dacl == nullptr) return DirectoryTrust::kOthersMayWrite;
  const uint8_t *ace = reinterpret_cast<const uint8_t *>(dacl) + sizeof(ACL);
  const uint8_t *end = reinterpret_cast<const uint8_t *>(dacl) + dacl->AclSize;
  for (WORD i = 0; i < dacl->AceCount; ++i) {
    if (end - ace < static_cast<ptrdiff_t>(sizeof(ACE_HEADER))) return DirectoryTrust::kOthersMayWrite;
    const ACE_HEADER *header = reinterpret_cast<const ACE_HEADER *>(ace);
    if (header->AceSize < sizeof(ACE_HEADER) || header->AceSize > end - ace) return DirectoryTrust::kOthersMayWrite;
    bool applies_here = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                  header->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                  header->AceType == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                  header->AceType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
    if (applies_here && allows) {
      if (header->AceSize < sizeof(ACE_HEADER) + sizeof(ACCESS_MASK)) return DirectoryTrust::kOthersMayWrite;
      ACCESS_MASK mask;
      memcpy(&mask, ace + sizeof(ACE_HEADER), sizeof mask);
      if ((mask & kWriteRights) != 0) {
        // Only the plain forms name their account right after the mask; any
        // other form that grants writing counts as another account's.
        bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        size_t sid_offset = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
        if (!plain || !is_trusted_account(ace + sid_offset, header->AceSize - sid_offset, user))
          return DirectoryTrust::kOthersMayWrite;
      }
    }
    ace += header->AceSize;
  }
  return DirectoryTrust::kTrusted;
}

DirectoryTrust check_directory_trust(HANDLE directory) {
  // A system that keeps access lists but cannot show them is not trusted.
  DirectoryTrust trust = judge_open_directory(directory);
  // The volume is asked only for a directory that would be refused: under
  // Wine that question travels to the mount manager's process and back.
  if (trust != DirectoryTrust::kTrusted && !volume_keeps_access_lists(directory)) return DirectoryTrust::kTrusted;
  return trust;
}
