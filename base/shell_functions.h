// The one shell32 function the launcher uses: the known folders of {HOME} and
// {CACHE_DIR}. shell32 is loaded on first use, from the system directory: a
// start whose directory spec names neither never needs it, and loading it
// costs a start tens of milliseconds.
#pragma once

#include "base/platform.h"

// As SHGetFolderPathW; E_FAIL when shell32 is missing.
HRESULT WINAPI shell_get_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
