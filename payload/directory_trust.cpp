#include "payload/directory_trust.h"

#include <string.h>
#include <wchar.h>

#include "base/run_state.h"
#include "base/security_functions.h"
#include "base/system_calls.h"
#include "paths/run_identity.h"
#include "payload/folder_security.h"
#include "payload/target_directory.h"

namespace {

// Every right that changes what the directory holds or who may use it.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                     WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// S-1-5-18 (the system) and S-1-5-32-544 (the administrators): accounts that
// can take any file anyway. An elevated user's new files belong to the latter.
constexpr uint8_t kLocalSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

size_t sid_bytes(const void *sid) { return 8 + 4 * static_cast<size_t>(static_cast<const uint8_t *>(sid)[1]); }

bool same_sid(const void *a, const void *b, size_t b_room) {
  size_t bytes = sid_bytes(a);
  return b_room >= 8 && sid_bytes(b) == bytes && bytes <= b_room && memcmp(a, b, bytes) == 0;
}

bool is_trusted_account(const void *sid, size_t room, const SID *user) {
  return same_sid(user, sid, room) || same_sid(kLocalSystemSid, sid, room) || same_sid(kAdministratorsSid, sid, room);
}

// The directory's owner, access list and label as one self-relative descriptor: at
// most the header, the largest SID and two lists (the access list, the
// label's) of 16-bit size.
constexpr size_t kDirectorySecurityBytes = 20 + SECURITY_MAX_SID_SIZE + 2 * 65536;
alignas(8) uint8_t directory_security[kDirectorySecurityBytes];

// GetKernelObjectSecurity asks the same of the handle as GetSecurityInfo does
// for a file object, without advapi32 where kernelbase has the functions.
struct TrustFunctions {
  decltype(&GetKernelObjectSecurity) get_kernel_object_security;
  decltype(&GetSecurityDescriptorOwner) get_security_descriptor_owner;
  decltype(&GetSecurityDescriptorDacl) get_security_descriptor_dacl;
  decltype(&GetSecurityDescriptorSacl) get_security_descriptor_sacl;
};

bool find_trust_functions(TrustFunctions *functions) {
  return find_security_function("GetKernelObjectSecurity", &functions->get_kernel_object_security) &&
         find_security_function("GetSecurityDescriptorOwner", &functions->get_security_descriptor_owner) &&
         find_security_function("GetSecurityDescriptorDacl", &functions->get_security_descriptor_dacl) &&
         find_security_function("GetSecurityDescriptorSacl", &functions->get_security_descriptor_sacl);
}

// The owner, the access list and the label of an open object, as the system
// reports them; false when they cannot be read. The label needs no more
// than READ_CONTROL, as the owner and the list do.
struct ReadSecurity {
  PSID owner;
  PACL dacl;  // null: no list
  PACL sacl;  // null: no label
};

bool read_object_security(const TrustFunctions &functions, HANDLE object, ReadSecurity *read) {
  PSECURITY_DESCRIPTOR descriptor = directory_security;
  DWORD needed = 0;
  // FALSE when the buffer is too small (needed gives the size it wanted),
  // which no owner, access list and label can make it.
  if (!functions.get_kernel_object_security(
          object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, descriptor,
          kDirectorySecurityBytes, &needed)) {
    return false;
  }
  BOOL dacl_present = FALSE;
  BOOL sacl_present = FALSE;
  BOOL defaulted = FALSE;
  read->owner = nullptr;
  read->dacl = nullptr;
  read->sacl = nullptr;
  if (!functions.get_security_descriptor_owner(descriptor, &read->owner, &defaulted) ||
      !functions.get_security_descriptor_dacl(descriptor, &dacl_present, &read->dacl, &defaulted) ||
      !functions.get_security_descriptor_sacl(descriptor, &sacl_present, &read->sacl, &defaulted)) {
    return false;
  }
  if (!dacl_present) read->dacl = nullptr;  // no list: everyone has every right, as with a null one
  if (!sacl_present) read->sacl = nullptr;
  return true;
}

// Whether this volume keeps what an elevated run writes: a folder of a
// random name beside the target directory, made with the elevated
// descriptor, read back and removed. True (the elevated rules hold) whenever
// the question cannot be put.
bool volume_keeps_labels(const TrustFunctions &functions) {
  constexpr wchar_t kProbeTag[] = L".travek-label-";
  wchar_t probe[kTargetDirectoryUnits];
  uint8_t bytes[kRandomBytes];
  wchar_t random[kRandomTextUnits];
  fill_random_bytes(bytes);
  encode_random_text(bytes, random);
  size_t length = wcslen(target_directory);
  if (length + wcslen(kProbeTag) + wcslen(random) + 1 > kTargetDirectoryUnits) return true;
  wmemcpy(probe, target_directory, length);
  wmemcpy(probe + length, kProbeTag, wcslen(kProbeTag));
  wmemcpy(probe + length + wcslen(kProbeTag), random, kRandomTextUnits);  // with its NUL
  PSECURITY_DESCRIPTOR descriptor = build_elevated_folder_descriptor();
  if (descriptor == nullptr) return true;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  if (!CreateDirectoryW(probe, &attributes)) return true;
  // Removed as its handle closes; never a link, whatever stands there now.
  HANDLE opened = CreateFileW(
      probe, READ_CONTROL | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    RemoveDirectoryW(probe);
    return true;
  }
  ReadSecurity read;
  bool keeps =
      !read_object_security(functions, opened, &read) ||
      judge_elevated_directory_security(static_cast<const SID *>(read.owner), read.sacl) == DirectoryTrust::kTrusted;
  CloseHandle(opened);
  return keeps;
}

bool volume_keeps_access_lists(HANDLE directory) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(directory, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The directory's security, judged; kOtherOwner when it cannot be read. In
// an elevated run whose rules refuse a folder that passes the common ones,
// *elevated_refusal gets that refusal, and the volume's answer decides.
DirectoryTrust judge_open_directory(HANDLE directory, DirectoryTrust *elevated_refusal) {
  *elevated_refusal = DirectoryTrust::kTrusted;
  UserOnlySecurity current;
  TrustFunctions functions;
  if (!find_trust_functions(&functions) || !build_user_only_security(&current)) return DirectoryTrust::kOtherOwner;
  ReadSecurity read;
  if (!read_object_security(functions, directory, &read)) return DirectoryTrust::kOtherOwner;
  const SID *user = static_cast<const SID *>(reinterpret_cast<TOKEN_USER *>(current.token_user)->User.Sid);
  const SID *owner = static_cast<const SID *>(read.owner);
  DirectoryTrust trust = judge_directory_security(owner, read.dacl, user);
  if (trust != DirectoryTrust::kTrusted || !system_calls.process_runs_elevated(GetCurrentProcess())) return trust;
  *elevated_refusal = judge_elevated_directory_security(owner, read.sacl);
  return DirectoryTrust::kTrusted;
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

DirectoryTrust judge_elevated_directory_security(const SID *owner, const ACL *sacl) {
  if (owner == nullptr || !same_sid(kAdministratorsSid, owner, sid_bytes(owner))) return DirectoryTrust::kOtherOwner;
  if (sacl == nullptr) return DirectoryTrust::kOthersMayWrite;
  const uint8_t *ace = reinterpret_cast<const uint8_t *>(sacl) + sizeof(ACL);
  const uint8_t *end = reinterpret_cast<const uint8_t *>(sacl) + sacl->AclSize;
  constexpr size_t kSidOffset = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
  constexpr BYTE kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  for (WORD i = 0; i < sacl->AceCount; ++i) {
    if (end - ace < static_cast<ptrdiff_t>(sizeof(ACE_HEADER))) return DirectoryTrust::kOthersMayWrite;
    const ACE_HEADER *header = reinterpret_cast<const ACE_HEADER *>(ace);
    if (header->AceSize < sizeof(ACE_HEADER) || header->AceSize > end - ace) return DirectoryTrust::kOthersMayWrite;
    // The one label that counts: on the folder itself and on all it holds.
    if (header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE && header->AceSize >= kSidOffset + 12 &&
        (header->AceFlags & INHERIT_ONLY_ACE) == 0 && (header->AceFlags & kInheritedByAll) == kInheritedByAll) {
      ACCESS_MASK mask;
      memcpy(&mask, ace + sizeof(ACE_HEADER), sizeof mask);
      const uint8_t *sid = ace + kSidOffset;
      size_t room = header->AceSize - kSidOffset;
      // S-1-16-level: authority 16, one subauthority, the level.
      bool mandatory =
          sid[0] == 1 && sid[1] == 1 && sid_bytes(sid) <= room && memcmp(sid + 2, kHighMandatorySid + 2, 6) == 0;
      DWORD level = 0;
      if (mandatory) memcpy(&level, sid + 8, sizeof level);
      bool high = mandatory && level >= SECURITY_MANDATORY_HIGH_RID;
      return high && (mask & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0 ? DirectoryTrust::kTrusted
                                                                      : DirectoryTrust::kOthersMayWrite;
    }
    ace += header->AceSize;
  }
  return DirectoryTrust::kOthersMayWrite;
}

DirectoryTrust judge_directory_trust(HANDLE directory, DirectoryTrust *elevated_refusal) {
  // A system that keeps access lists but cannot show them is not trusted.
  DirectoryTrust trust = judge_open_directory(directory, elevated_refusal);
  // The volume is asked only for a directory that would be refused: under
  // Wine that question travels to the mount manager's process and back.
  if (trust != DirectoryTrust::kTrusted && !volume_keeps_access_lists(directory)) return DirectoryTrust::kTrusted;
  return trust;
}

DirectoryTrust confirm_elevated_refusal(HANDLE directory, DirectoryTrust elevated_refusal) {
  if (elevated_refusal == DirectoryTrust::kTrusted) return DirectoryTrust::kTrusted;
  // Asked only of a folder the elevated rules refuse: a folder made and
  // removed costs a start that trusts its folder nothing. The question reads
  // into the buffer the folder was judged from, which is done with by now.
  TrustFunctions functions;
  if (find_trust_functions(&functions) && !volume_keeps_labels(functions)) return DirectoryTrust::kTrusted;
  return volume_keeps_access_lists(directory) ? elevated_refusal : DirectoryTrust::kTrusted;
}

DirectoryTrust check_directory_trust(HANDLE directory) {
  DirectoryTrust elevated_refusal = DirectoryTrust::kTrusted;
  DirectoryTrust trust = judge_directory_trust(directory, &elevated_refusal);
  return trust != DirectoryTrust::kTrusted ? trust : confirm_elevated_refusal(directory, elevated_refusal);
}
