// Whether an existing kept target directory may be trusted: the next start
// loads code from it, so nobody but the current user (and the system's own
// accounts) may own it or write into it.
#pragma once

#include "base/platform.h"

enum class DirectoryTrust : uint8_t {
  kTrusted,
  kOtherOwner,      // owned by someone but the user, the system or the administrators
  kOthersMayWrite,  // a null access list, or one that lets another account write or delete
};

// Judges an owner and an access list as the system reports them for the
// directory; user is the current user. Deny entries are not counted, so a
// list is judged at least as strictly as the system would apply it.
DirectoryTrust judge_directory_security(const SID *owner, const ACL *dacl, const SID *user);

// In an elevated run, the folder must also be one that only an elevated run
// could have made (payload/folder_security): owned by the administrators
// group (else kOtherOwner) and labelled High or above with no-write-up,
// inherited by files and folders (else kOthersMayWrite). sacl may be null.
DirectoryTrust judge_elevated_directory_security(const SID *owner, const ACL *sacl);

// The security of the open directory, judged, the elevated rules included
// when the process runs elevated. Where the volume keeps no
// access lists (it does not report FILE_PERSISTENT_ACLS, or cannot be asked)
// there is nothing to judge, and the directory counts as trusted; where it
// keeps no mandatory labels (a folder made beside target_directory with the
// elevated descriptor reads back without one: Wine), the elevated rules have
// nothing to judge either.
DirectoryTrust check_directory_trust(HANDLE directory);

// check_directory_trust in two steps, so that the volume's question can wait
// while nothing loads from the folder. The first judges what the directory
// reports: a refusal, or kTrusted with *elevated_refusal set to the elevated
// rules' refusal (kTrusted when they accept it or do not apply), which stands
// only once confirm_elevated_refusal finds that the volume keeps labels.
DirectoryTrust judge_directory_trust(HANDLE directory, DirectoryTrust *elevated_refusal);
DirectoryTrust confirm_elevated_refusal(HANDLE directory, DirectoryTrust elevated_refusal);
