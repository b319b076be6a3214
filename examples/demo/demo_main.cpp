// The demo's main DLL: prints what it was given, where it runs from and what
// it finds beside it, then ends with the exit code asked for on its command
// line (--exit N), 0 by default.
#include <windows.h>

#include <travek/travek.h>

#include <cstdio>
#include <cwchar>
#include <string>

// The C linkage has to match the definition in greeting.cpp, or the import would not link.
extern "C" __declspec(dllimport) const wchar_t *greeting_text();

namespace {

// Copies the value into a string before the local buffer goes out of scope; a null result becomes
// "(not set)".
std::wstring variable(const wchar_t *name) {
  wchar_t value[TRAVEK_VALUE_MAX_UNITS];
  const wchar_t *found = travek_get_variable(name, value, TRAVEK_VALUE_MAX_UNITS);
  return found ? std::wstring(found) : L"(not set)";
}

void list_files(const std::wstring &folder, const std::wstring &relative, int &count) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    // Without this skip the walk would descend into the same folder again and again.
    if (name == L"." || name == L"..") continue;
    std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      list_files(folder + L"\\" + name, path, count);
    } else {
      std::printf("    %-28ls %8lu bytes\n", path.c_str(), found.nFileSizeLow);
      ++count;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::string read_text(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  char text[4096];
  DWORD got = 0;
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  // Built from the byte count, as ReadFile adds no NUL; at most 4095 bytes are shown, and an empty
  // file gives an empty string.
  std::string result(text, got);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

}  // namespace

TRAVEK_EXPORT int run_code(int argument_count, wchar_t **arguments, const wchar_t *main_dll_path) {
  std::wstring folder = main_dll_path;
  // Drops the file name: C:\x\main.dll becomes C:\x. The path must contain a backslash, since
  // resize throws on npos.
  folder.resize(folder.rfind(L'\\'));
  int exit_code = 0;

  std::printf("Travek demo: this application was unpacked from one executable.\n\n");
  std::printf("  %ls\n\n", greeting_text());
  std::printf("  Arguments (%d):\n", argument_count);
  for (int i = 0; i < argument_count; ++i) {
    std::printf("    [%d] %ls\n", i, arguments[i]);
    // The last --exit with a value wins; one at the very end is ignored, and text that isn't a
    // number gives 0.
    if (std::wcscmp(arguments[i], L"--exit") == 0 && i + 1 < argument_count) exit_code = _wtoi(arguments[i + 1]);
  }
  std::printf("\n  Running from:         %ls\n", folder.c_str());
  std::printf("  Launcher folder:      %ls\n", variable(TRAVEK_DIRECTORY_VARIABLE).c_str());
  std::printf("  Started as:           %ls\n", variable(TRAVEK_ORIGINAL_ARGV0_VARIABLE).c_str());
  std::printf("  Message file says:    %s\n\n", read_text(folder + L"\\data\\message.txt").c_str());
  std::printf("  Files beside the main DLL:\n");
  int count = 0;
  list_files(folder, L"", count);
  std::printf("\n  %d files. When this returns, the launcher removes the folder and ends with exit code %d.\n", count,
              exit_code);
  // Output to a file or pipe is buffered, so it is pushed out before control goes back to the
  // caller.
  std::fflush(stdout);
  return exit_code;
}
