// The DLLs a Windows system provides itself, so that an application never
// carries them: the import check counts these as found.
#pragma once

#include <string_view>

#include <optional>
#include <string>

// The oldest Windows an application is built for (--windows): the DLLs that
// every Windows from it to 10 has count as present. Vista is the launcher's
// own floor.
enum class WindowsVersion { vista, win7, win8, win10 };

enum class WindowsDll {
  no,       // the application must carry it
  system,   // in the system directory of every Windows from the version asked for to 10
  api_set,  // an API set name (api-ms-win-*, ext-ms-*) that the loader maps
};

// The name compares without regard to ASCII letter case, as the loader does.
WindowsDll windows_dll_kind(std::string_view dll_name, WindowsVersion oldest = WindowsVersion::vista);

// "vista", "7", "8" or "10", as --windows takes them.
std::optional<WindowsVersion> windows_version_named(std::string_view name);
// "every Windows from Vista to 10", "Windows 10": the systems a check counts on.
std::string windows_range_text(WindowsVersion oldest);
