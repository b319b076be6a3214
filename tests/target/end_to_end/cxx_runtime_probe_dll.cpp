// A main DLL that needs the mingw-w64 C++ runtime DLLs beside it.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {
  std::string result;
  std::thread worker([&] {
    try {
      throw std::runtime_error("caught across the runtime");
    } catch (const std::exception &error) {
      result = error.what();
    }
  });
  worker.join();
  std::printf("cxx=%s\n", result.c_str());
  return 7;
}
