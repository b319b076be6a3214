// System DLLs that the launcher loads on first use, from the system directory
// alone: a DLL of the same name beside the launcher or in the current
// directory is never loaded in their place.
#pragma once

#include "base/platform.h"

// Loads <system directory>\<name>, its own dependencies searched from the
// system directory first; null when it cannot be loaded.
HMODULE load_system_library(const wchar_t *name);
