// The elevated folder's security through the seam: the descriptor the
// folder is made with, read back from an object that keeps it, and the
// kept folder's rules for an elevated run.
#include <doctest/doctest.h>

#include <windows.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "base/run_state.h"
#include "base/system_calls.h"
#include "payload/directory_trust.h"
#include "payload/folder_security.h"
#include "payload/target_directory.h"
#include "tests/target/support/files.h"
#include "tests/target/support/self_case.h"

namespace {

std::vector<BYTE> token_user_sid() {
  HANDLE token = nullptr;
  REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(8) BYTE user[256];
  DWORD needed = 0;
  REQUIRE(GetTokenInformation(token, TokenUser, user, sizeof user, &needed));
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
  const BYTE *bytes = static_cast<const BYTE *>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

struct ElevatedSeam {
  explicit ElevatedSeam(bool elevated) {
    system_calls.process_runs_elevated = elevated ? [](HANDLE) { return true; } : [](HANDLE) { return false; };
  }
  ~ElevatedSeam() { system_calls = real_system_calls(); }
};

// A label ACE as the system writes one: flags, mask, S-1-16-level.
std::vector<BYTE> label_list(BYTE flags, DWORD mask, DWORD level) {
  std::vector<BYTE> list(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + 8);
  ACL *acl = reinterpret_cast<ACL *>(list.data());
  REQUIRE(InitializeAcl(acl, DWORD(list.size()), ACL_REVISION));
  SID_IDENTIFIER_AUTHORITY mandatory = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID sid = nullptr;
  REQUIRE(AllocateAndInitializeSid(&mandatory, 1, level, 0, 0, 0, 0, 0, 0, 0, &sid));
  REQUIRE(AddMandatoryAce(acl, ACL_REVISION, flags, mask, sid));
  FreeSid(sid);
  return list;
}

}  // namespace

TEST_CASE(
    "an elevated run's folder descriptor: owned by the administrators, for the user and them alone, labelled High") {
  {
    ElevatedSeam seam(false);
    UserOnlySecurity security;
    REQUIRE(build_user_only_security(&security));
    CHECK(fresh_folder_descriptor(&security.descriptor) == &security.descriptor);
  }
  ElevatedSeam seam(true);
  UserOnlySecurity security;
  REQUIRE(build_user_only_security(&security));
  PSECURITY_DESCRIPTOR descriptor = fresh_folder_descriptor(&security.descriptor);
  REQUIRE(descriptor != nullptr);
  REQUIRE(descriptor != &security.descriptor);

  // An event keeps its descriptor under Wine as on Windows, label included;
  // a folder's Wine makes up from the Unix file mode.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE event = CreateEventW(&attributes, TRUE, FALSE, nullptr);
  REQUIRE(event != nullptr);
  alignas(8) BYTE read[4096];
  DWORD needed = 0;
  REQUIRE(GetKernelObjectSecurity(event,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                                  read, sizeof read, &needed));
  CloseHandle(event);

  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  REQUIRE(GetSecurityDescriptorOwner(read, &owner, &defaulted));
  CHECK(EqualSid(owner, const_cast<uint8_t *>(kAdministratorsSid)));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  REQUIRE(GetSecurityDescriptorControl(read, &control, &revision));
  CHECK((control & SE_DACL_PROTECTED) != 0);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  REQUIRE(GetSecurityDescriptorDacl(read, &present, &dacl, &defaulted));
  REQUIRE(present);
  REQUIRE(dacl != nullptr);
  REQUIRE(dacl->AceCount == 2);
  std::vector<BYTE> user = token_user_sid();
  const void *accounts[] = {user.data(), kAdministratorsSid};
  for (WORD i = 0; i < 2; ++i) {
    ACCESS_ALLOWED_ACE *ace = nullptr;
    REQUIRE(GetAce(dacl, i, reinterpret_cast<void **>(&ace)));
    CAPTURE(i);
    CHECK(ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE);
    CHECK(ace->Header.AceFlags == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    CHECK(ace->Mask == FILE_ALL_ACCESS);
    CHECK(EqualSid(&ace->SidStart, const_cast<void *>(accounts[i])));
  }

  PACL sacl = nullptr;
  REQUIRE(GetSecurityDescriptorSacl(read, &present, &sacl, &defaulted));
  REQUIRE(present);
  REQUIRE(sacl != nullptr);
  REQUIRE(sacl->AceCount == 1);
  SYSTEM_MANDATORY_LABEL_ACE *label = nullptr;
  REQUIRE(GetAce(sacl, 0, reinterpret_cast<void **>(&label)));
  CHECK(label->Header.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  CHECK(label->Header.AceFlags == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
  CHECK(label->Mask == SYSTEM_MANDATORY_LABEL_NO_WRITE_UP);
  CHECK(EqualSid(&label->SidStart, const_cast<uint8_t *>(kHighMandatorySid)));
  CHECK(judge_elevated_directory_security(static_cast<const SID *>(owner), sacl) == DirectoryTrust::kTrusted);
}

// An elevated run trusts a kept folder only with the administrators as
// owner and a High (or System) no-write-up label on it and all it holds.
TEST_CASE("the elevated rules for a kept folder") {
  std::vector<BYTE> user = token_user_sid();
  const SID *administrators = reinterpret_cast<const SID *>(kAdministratorsSid);
  const SID *own_user = reinterpret_cast<const SID *>(user.data());
  constexpr BYTE kAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  constexpr DWORD kNoWriteUp = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
  struct Row {
    const char *what;
    const SID *owner;
    bool labelled;
    BYTE flags;
    DWORD mask;
    DWORD level;
    DirectoryTrust expected;
  };
  const Row rows[] = {
      {"as an elevated run makes it", administrators, true, kAll, kNoWriteUp, SECURITY_MANDATORY_HIGH_RID,
       DirectoryTrust::kTrusted},
      {"a System label", administrators, true, kAll, kNoWriteUp, SECURITY_MANDATORY_SYSTEM_RID,
       DirectoryTrust::kTrusted},
      {"owned by the user", own_user, true, kAll, kNoWriteUp, SECURITY_MANDATORY_HIGH_RID, DirectoryTrust::kOtherOwner},
      {"no owner", nullptr, true, kAll, kNoWriteUp, SECURITY_MANDATORY_HIGH_RID, DirectoryTrust::kOtherOwner},
      {"no label", administrators, false, 0, 0, 0, DirectoryTrust::kOthersMayWrite},
      {"a Medium label", administrators, true, kAll, kNoWriteUp, SECURITY_MANDATORY_MEDIUM_RID,
       DirectoryTrust::kOthersMayWrite},
      {"no no-write-up", administrators, true, kAll, SYSTEM_MANDATORY_LABEL_NO_READ_UP, SECURITY_MANDATORY_HIGH_RID,
       DirectoryTrust::kOthersMayWrite},
      {"not inherited by files", administrators, true, CONTAINER_INHERIT_ACE, kNoWriteUp, SECURITY_MANDATORY_HIGH_RID,
       DirectoryTrust::kOthersMayWrite},
      {"inherited only", administrators, true, kAll | INHERIT_ONLY_ACE, kNoWriteUp, SECURITY_MANDATORY_HIGH_RID,
       DirectoryTrust::kOthersMayWrite},
  };
  for (const Row &row : rows) {
    CAPTURE(row.what);
    std::vector<BYTE> list;
    if (row.labelled) list = label_list(row.flags, row.mask, row.level);
    const ACL *sacl = row.labelled ? reinterpret_cast<const ACL *>(list.data()) : nullptr;
    CHECK(judge_elevated_directory_security(row.owner, sacl) == row.expected);
  }
}

// Wine keeps no label on a file: the folder made with the elevated
// descriptor reads back as Wine makes it up, and the elevated rules, which
// such a volume cannot satisfy, give way to the common ones.
TEST_CASE("under Wine a folder made with the elevated descriptor is made, and a kept one is judged as in any run") {
  ElevatedSeam seam(true);
  std::wstring scratch =
      folder_from_unix_variable(L"TRAVEK_IDENTITY_DIR") + L"\\security_" + std::to_wstring(GetCurrentProcessId());
  remove_tree(scratch);
  REQUIRE(CreateDirectoryW(scratch.c_str(), nullptr));
  std::wstring folder = scratch + L"\\kept";
  PSECURITY_DESCRIPTOR descriptor = build_elevated_folder_descriptor();
  REQUIRE(descriptor != nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  REQUIRE(CreateDirectoryW(folder.c_str(), &attributes));
  target_directory[0] = L'\0';
  wcscpy(target_directory, folder.c_str());
  HANDLE opened =
      CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  REQUIRE(opened != INVALID_HANDLE_VALUE);
  CHECK(check_directory_trust(opened) == DirectoryTrust::kTrusted);
  CloseHandle(opened);
  // The question put to the volume leaves nothing beside the folder.
  CHECK(folder_entries(scratch) == std::vector<std::wstring>{L"kept"});
  target_directory[0] = L'\0';
  remove_tree(scratch);
}
