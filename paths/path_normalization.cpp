#include "paths/path_normalization.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/owned_handle.h"
#include "base/platform.h"
#include "base/system_calls.h"
#include "base/system_values.h"

namespace {

constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr size_t kLongPathPrefixUnits = 4;
constexpr wchar_t kUncLongPathPrefix[] = L"\\\\?\\UNC\\";
constexpr size_t kUncLongPathPrefixUnits = 8;

void remove_leading_units(wchar_t *path, size_t count) {
  memmove(path, path + count, (wcslen(path + count) + 1) * sizeof(wchar_t));
}

// "\\?\C:\a" becomes "C:\a"; "\\?\UNC\server\share" becomes "\\server\share".
// Other prefixed forms (volume names) stay as they are.
void remove_long_path_prefix(wchar_t *path) {
  if (wcsncmp(path, kLongPathPrefix, kLongPathPrefixUnits) == 0 && path[4] != L'\0' && path[5] == L':') {
    remove_leading_units(path, kLongPathPrefixUnits);
  }
  if (wcsncmp(path, kUncLongPathPrefix, kUncLongPathPrefixUnits) == 0) {
    remove_leading_units(path, 6);
    path[0] = L'\\';
  }
}

}  // namespace

void resolve_final_path(wchar_t *path, size_t capacity) {
  // No access is asked for: the handle only names the file.
  OwnedHandle file(CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  GetFinalPathNameByHandleWFunction get_final_path = system_calls.find_final_path_function();
  if (get_final_path != nullptr) {
    // A failure leaves the path as it was.
    bool cut = false;
    fill_text_buffer(
        path, capacity, [&](wchar_t *buffer, DWORD room) { return get_final_path(file.get(), buffer, room, 0); }, &cut);
    if (cut) silent_guard();
  }
  remove_long_path_prefix(path);
}

// The last component keeps its long name: only the directories are shortened.
void shorten_directory_part(wchar_t *path, size_t capacity) {
  wchar_t *last_component = nullptr;
  wchar_t *last_backslash = wcsrchr(path, L'\\');
  if (last_backslash != nullptr) {
    *last_backslash = L'\0';
    last_component = _wcsdup(last_backslash + 1);
    if (last_component == nullptr) silent_guard();
  }
  // With no buffer, returns the size needed with the NUL; 0 when the
  // directory does not exist, the path is empty, or the call failed.
  DWORD needed = GetShortPathNameW(path, nullptr, 0);
  if (needed != 0) {
    wchar_t *short_form = static_cast<wchar_t *>(malloc((static_cast<size_t>(needed) + 1) * sizeof(wchar_t)));
    if (short_form == nullptr) silent_guard();
    // A cut means the short form grew since the first call.
    bool cut = false;
    size_t length = fill_text_buffer(
        short_form, needed, [&](wchar_t *buffer, DWORD room) { return GetShortPathNameW(path, buffer, room); }, &cut);
    if (cut) silent_guard();
    // A directory that vanished between the calls keeps its long form.
    if (length != 0) {
      path[0] = L'\0';
      append_wide_string(path, short_form, capacity);
    }
    free(short_form);
  }
  if (last_component != nullptr) {
    append_wide_string(path, L"\\", capacity);
    append_wide_string(path, last_component, capacity);
    free(last_component);
  }
}

void normalize_executable_path(wchar_t *path, size_t capacity) {
  resolve_final_path(path, capacity);
  shorten_directory_part(path, capacity);
}
