#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "packer/cli/run.h"
#include "packer/system/unicode.h"

// Windows hands over the arguments as UTF-16 and shows UTF-8 on a console
// only when asked; the packer works in UTF-8 throughout.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    std::u16string units(argv[i], argv[i] + std::char_traits<wchar_t>::length(argv[i]));
    arguments.push_back(utf16_to_utf8(units));
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  UINT console_code_page = GetConsoleOutputCP();  // 0 without a console
  if (console_code_page) SetConsoleOutputCP(CP_UTF8);
  int code = run_packer(argc, pointers.data());
  std::fflush(stdout);
  std::fflush(stderr);
  if (console_code_page) SetConsoleOutputCP(console_code_page);
  return code;
}
