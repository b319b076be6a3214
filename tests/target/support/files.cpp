#include "tests/target/support/files.h"

#include <windows.h>

#include "tests/target/support/self_case.h"

namespace {
std::wstring extended(const std::wstring &path) { return L"\\\\?\\" + path; }
}  // namespace

std::wstring folder_from_unix_variable(const wchar_t *variable) {
  wchar_t unix_path[4096];
  DWORD length = GetEnvironmentVariableW(variable, unix_path, 4096);  // without the NUL; 0 when unset
  if (length == 0 || length >= 4096) return L"";
  std::wstring path = L"Z:" + std::wstring(unix_path, length);
  for (wchar_t &unit : path) {
    if (unit == L'/') unit = L'\\';
  }
  return path;
}

std::vector<std::wstring> folder_entries(const std::wstring &folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

std::wstring unix_path_of(const std::wstring &path) {
  using UnixNameFunction = char *(CDECL *)(LPCWSTR);
  auto to_unix = reinterpret_cast<UnixNameFunction>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  char *name = to_unix == nullptr ? nullptr : to_unix(path.c_str());
  if (name == nullptr) return L"";
  // Wine's Linux side names files in UTF-8.
  int units = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);  // with the NUL; 0 on failure
  std::wstring result(units > 0 ? units - 1 : 0, L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, name, -1, result.data(), units);
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

bool path_exists(const std::wstring &path) {
  return GetFileAttributesW(extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool wait_until_unheld(const std::wstring &path, unsigned long limit_ms) {
  for (unsigned long waited = 0;; waited += 5) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      return true;
    }
    if (waited >= limit_ms) return false;
    Sleep(5);
  }
}

void remove_linux_link(const std::wstring &link) {
  // rm acts on the link itself; Wine starts a Linux program from its path.
  run_process(L"", L"/bin/rm -f \"" + unix_path_of(link) + L"\"");
}

namespace {

// A link to a directory is removed as a directory, one to a file as a file:
// both calls act on the link. What Win32 cannot remove is a Linux link.
void remove_link(const std::wstring &path, DWORD attributes) {
  BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(extended(path).c_str())
                                                         : DeleteFileW(extended(path).c_str());
  if (!removed && path_exists(path)) remove_linux_link(path);
}

// Where the system really finds an entry, as an extended path; empty when it
// cannot be opened (a Linux link that names nothing, say).
std::wstring final_path_of(const std::wstring &path) {
  HANDLE entry =
      CreateFileW(extended(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return L"";
  wchar_t final_path[32768];
  DWORD length = GetFinalPathNameByHandleW(entry, final_path, 32768, 0);  // without the NUL; 0 on failure
  CloseHandle(entry);
  return length == 0 || length >= 32768 ? L"" : std::wstring(final_path, length);
}

// Wine shows a Linux link to a file as a plain file, and DeleteFileW on it
// deletes what it names: a file counts as itself only when the system finds
// it right in its (real) directory.
bool file_in_place(const std::wstring &directory_final_path, const std::wstring &path, const std::wstring &name) {
  std::wstring wanted = directory_final_path + L"\\" + name, found = final_path_of(path);
  return !directory_final_path.empty() && found.size() == wanted.size() &&
         CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), wanted.c_str(),
                              static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

void remove_tree(const std::wstring &path) {
  DWORD attributes = GetFileAttributesW(extended(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    remove_link(path, attributes);
    return;
  }
  std::wstring directory_final_path = final_path_of(path);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName, entry = path + L"\\" + name;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        remove_link(entry, found.dwFileAttributes);
      } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(entry);
      } else if (file_in_place(directory_final_path, entry, name)) {
        SetFileAttributesW(extended(entry).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(extended(entry).c_str());
      } else {
        remove_linux_link(entry);  // rm removes the link or the file itself, never what a link names
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(extended(path).c_str());
}

bool make_linux_link(const std::wstring &target, const std::wstring &link) {
  if (unix_path_of(link).empty()) return false;
  ProcessResult made =
      run_process(L"", L"/bin/ln -s \"" + unix_path_of(target) + L"\" \"" + unix_path_of(link) + L"\"");
  return made.exit_code == 0;
}
