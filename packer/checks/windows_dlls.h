// The DLLs a Windows system provides itself, so that an application never
// carries them: the import check counts these as found.
#pragma once

#include <string_view>

enum class WindowsDll {
  no,       // the application must carry it
  system,   // in the system directory of every supported Windows (Vista to 10)
  api_set,  // an API set name (api-ms-win-*, ext-ms-*) that the loader maps
};

// The name compares without regard to ASCII letter case, as the loader does.
WindowsDll windows_dll_kind(std::string_view dll_name);
