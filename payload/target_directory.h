// The target directory, made afresh by the parent instance with its security:
// full access for the current user alone, inherited by everything unpacked
// below it.
#pragma once

#include "base/platform.h"

struct UserOnlySecurity {
  alignas(8) uint8_t token_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) uint8_t acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
  SECURITY_DESCRIPTOR descriptor;
};

// A descriptor whose protected DACL holds one inheritable ACE that grants the
// user of the process token full access; false when it cannot be built.
bool build_user_only_security(UserOnlySecurity *security);

// Parent instance, after the reader is opened and before extract_entries:
// makes the directory this run unpacks into (the target directory, or a kept
// one's fresh sibling) afresh, for the current user alone, and it becomes
// unpack_directory, whose removal (and then that of the levels made above it)
// is on the undo stack from then on (base/undo_steps); or fails with its line
// and exit code 2 without writing or removing anything.
void create_target_directory(const wchar_t *directory);

// Parent of a run in a fresh folder: the directory as create_target_directory
// makes it, then its mark (payload/run_mark.h). A name that is taken is
// cleared first when what stands there is a dead run's (its folder collected,
// a stale mark taken over); anything else ends the run with a line naming the
// folder and exit code 2 before anything is made, as does a dead run's folder
// that cannot be removed. A mark that cannot be made ends the run with its
// line and leaves nothing.
void create_run_directory(const wchar_t *directory);
