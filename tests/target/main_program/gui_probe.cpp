// The main program of the GUI launcher, a program of the GUI subsystem: it
// writes one line to the standard output it was given, when it was given
// one, and ends with code 3.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (output != nullptr && output != INVALID_HANDLE_VALUE) WriteFile(output, "gui ran\r\n", 9, &written, nullptr);
  return 3;
}
