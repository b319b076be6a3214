// The main DLL of hello.exe: prints one line from a thread of its own (so it
// needs the C++ run-time and its thread library) and ends with code 0.
#include <travek/travek.h>

#include <iostream>
#include <string>
#include <thread>

TRAVEK_EXPORT int run_code(int argc, wchar_t **argv, const wchar_t *main_dll_path) {
  (void)argv;
  (void)main_dll_path;
  wchar_t folder[TRAVEK_VALUE_MAX_UNITS];
  bool from_launcher = travek_get_variable(TRAVEK_DIRECTORY_VARIABLE, folder, TRAVEK_VALUE_MAX_UNITS) != nullptr;
  std::string line = "Hello from a Travek launcher, with " + std::to_string(argc - 1) + " arguments" +
                     (from_launcher ? "." : ", but no launcher started it.");
  std::thread([&line] { std::cout << line << std::endl; }).join();
  return 0;
}
