#include "tests/target/support/whole_file.h"

#include <windows.h>

bool read_whole_file(const std::wstring &path, std::string *content) {
  content->clear();
  HANDLE file = CreateFileW((L"\\\\?\\" + path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content->append(chunk, got);
  CloseHandle(file);
  return true;
}

std::string read_file(const std::wstring &path) {
  std::string content;
  read_whole_file(path, &content);
  return content;
}
