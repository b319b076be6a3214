#include "files.h"

#include <windows.h>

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

std::string read_file(const std::wstring &path) {
  std::string text;
  HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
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

void remove_tree(const std::wstring &path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(extended(path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path + L"\\" + name);
      } else {
        SetFileAttributesW(extended(path + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(extended(path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(extended(path).c_str());
}
