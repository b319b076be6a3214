// The bound for the clean-up: the cheapest removal of a tree a Win32 program
// can make, a depth-first walk with FindFirstFileExW (basic information, large
// fetch), DeleteFileW on each file and RemoveDirectoryW on each directory
// once it is empty. It checks nothing: no link test, no retry. It prints the
// time its walk began, in FILETIME counts (100 ns), so that the bench measures
// from there to the process's end, as the launcher's clean-up is measured
// from run_code's return to the parent's end.
// usage: win32_remove DIRECTORY
#include <windows.h>

#include <stdio.h>

#include <string>

namespace {

unsigned long long now() {
  FILETIME time;
  GetSystemTimePreciseAsFileTime(&time);
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

void remove_tree(const std::wstring &directory) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const wchar_t *name = found.cFileName;
      if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
      std::wstring path = directory + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(directory.c_str());
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) return 2;
  unsigned long long started = now();
  remove_tree(std::wstring(L"\\\\?\\") + argv[1]);
  printf("walk_start=%llu\n", started);
  return GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES ? 0 : 1;
}
