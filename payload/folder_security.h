// The security a fresh folder is made with in an elevated run: nothing that
// runs below the run's level may plant or change a file in it.
#pragma once

#include "base/platform.h"

// What the folder made in this run is given: user_only (the user's own
// descriptor, see payload/target_directory) in a run that is not elevated.
// In an elevated run, the owner is the administrators group, the protected
// access list gives the user and the administrators full access, and a High
// mandatory label with no-write-up, all inherited by what is made inside, so
// that processes of the same user at Medium integrity can neither add nor
// change a file. Null when the elevated descriptor cannot be built; it names
// the user as user_only does, and is valid while user_only is.
PSECURITY_DESCRIPTOR fresh_folder_descriptor(PSECURITY_DESCRIPTOR user_only);

// The elevated descriptor alone, built on each call; null when it cannot be.
PSECURITY_DESCRIPTOR build_elevated_folder_descriptor();

// S-1-5-32-544, the administrators group, and S-1-16-12288, the High
// mandatory level.
extern const uint8_t kAdministratorsSid[16];
extern const uint8_t kHighMandatorySid[12];
