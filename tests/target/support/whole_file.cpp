/*
 * Loads files into strings byte for byte and splits marker files into fields; read_file and
 * read_marker_fields drop the success flag, so a missing file looks like an empty one.
 */
#include "tests/target/support/whole_file.h"

#include <windows.h>

bool read_whole_file(const std::wstring &path, std::string *content) {
  content->clear();
  // The prefix switches off path normalization, so the path needs backslashes and no "." or ".."
  // parts.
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

std::map<std::string, std::string> read_marker_fields(const std::wstring &path) {
  std::map<std::string, std::string> fields;
  std::string text = read_file(path);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    // Steps over both CR and LF: in "a=1\r\nb=2" the second line starts at 5.
    start = end + 2;
  }
  return fields;
}
