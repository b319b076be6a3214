// The two shell32 functions the parent instance uses. shell32 is loaded on
// first use, from the system directory: the child instance never needs it,
// and loading it at start-up costs every start tens of milliseconds.
#pragma once

#include "base/platform.h"

// As CommandLineToArgvW; null with ERROR_PROC_NOT_FOUND when shell32 is missing.
LPWSTR *WINAPI shell_command_line_to_argv(LPCWSTR command_line, int *count);
// As SHGetFolderPathW; E_FAIL when shell32 is missing.
HRESULT WINAPI shell_get_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
