// Holds a file open without delete or write sharing, as another program that
// uses a file does, so that nobody can remove it or its folder. Once the file
// is open it makes READY_FILE; it holds until it is ended, or for an hour.
// usage: hold_file FILE READY_FILE
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
  if (argc != 3) return 2;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 3;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(ready);
  Sleep(3600 * 1000);
  CloseHandle(held);
  return 0;
}
