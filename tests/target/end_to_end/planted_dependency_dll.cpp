// A DLL of the dependency's name planted in the current directory: loading it
// would print this line, which must never appear.
#include <windows.h>
#include <stdio.h>

extern "C" __declspec(dllexport) int dependency_value() { return -1; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) printf("planted dependency loaded\n");
  return TRUE;
}
