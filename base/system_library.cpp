#include "base/system_library.h"

#include <wchar.h>

#include "base/bounded_string.h"
#include "base/system_values.h"

namespace {

// The system directory is short on every Windows; a longer one just fails the load.
constexpr size_t kSystemLibraryPathUnits = 1024;

}  // namespace

HMODULE load_system_library(const wchar_t *name) {
  // A full path with the altered search order, not LOAD_LIBRARY_SEARCH_SYSTEM32:
  // Vista, and 7 without its loader update, refuse that flag as an invalid
  // parameter.
  wchar_t path[kSystemLibraryPathUnits];
  size_t length = fill_text_buffer(path, kSystemLibraryPathUnits,
                                   [](wchar_t *buffer, DWORD room) { return GetSystemDirectoryW(buffer, room); });
  if (length == 0 || length + 1 + wcslen(name) >= kSystemLibraryPathUnits) return nullptr;
  path[length] = L'\\';
  path[length + 1] = L'\0';
  append_wide_string(path, name, kSystemLibraryPathUnits);
  return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
