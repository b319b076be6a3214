// The bare application run directly: loads the main DLL and calls run_code,
// as the child instance does, with nothing else around it.
// usage: plain_loader MAIN.dll [ARGS...]
#include <windows.h>

using RunCode = int (*)(int, wchar_t **, const wchar_t *);

int wmain(int argc, wchar_t **argv) {
  if (argc < 2) return 2;
  HMODULE dll = LoadLibraryW(argv[1]);
  if (!dll) return 2;
  RunCode run_code = reinterpret_cast<RunCode>(GetProcAddress(dll, "run_code"));
  return run_code ? run_code(argc, argv, argv[1]) : 2;
}
