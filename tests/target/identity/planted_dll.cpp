// A main DLL that someone else planted: loading it at all leaves a file
// named by PLANTED_LOADED, and its run_code says so.
#include <windows.h>

#include <stdio.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 1];
  DWORD length = GetEnvironmentVariableW(L"PLANTED_LOADED", path, MAX_PATH + 1);  // too long: the size
  if (length == 0 || length > MAX_PATH) return TRUE;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {
  printf("planted ran\n");
  return 0;
}
