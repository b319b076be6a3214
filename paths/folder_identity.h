// What a folder is, as opposed to what it is called: the volume and file ID
// the file system gives it, and its creation time. A name can be swapped or
// reused between a check and its use; these stay with the folder, so a mark
// or record that names them proves which folder it was written for.
#pragma once

#include <stdint.h>

#include "base/platform.h"

struct FolderIdentity {
  uint64_t volume_serial;
  // The 128-bit file ID where the system gives one, else the 64-bit file
  // index in the low bytes and zeros above.
  uint8_t file_id[16];
  uint64_t creation_ticks;
};

// The identity of the folder open in handle (any file works the same way);
// false when the system cannot say.
bool read_folder_identity(HANDLE handle, FolderIdentity *identity);

bool same_folder_identity(const FolderIdentity &left, const FolderIdentity &right);
