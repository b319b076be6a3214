// The bench's main DLL: at the start of run_code it writes, to the file named
// by BENCH_RESULT, the times that the bench needs, as FILETIME counts (100 ns):
// now, its own process's creation and, when it is a launcher's child, its
// parent's creation; at its end, the time it returns.
#include <windows.h>

#include <stdio.h>

namespace {

unsigned long long as_count(FILETIME time) {
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

unsigned long long creation_of(HANDLE process) {
  FILETIME created, ended, kernel, user;
  return GetProcessTimes(process, &created, &ended, &kernel, &user) ? as_count(created) : 0;
}

unsigned long long now() {
  FILETIME time;
  GetSystemTimePreciseAsFileTime(&time);
  return as_count(time);
}

}  // namespace

extern "C" __declspec(dllexport) int run_code(int, wchar_t **, const wchar_t *) {
  unsigned long long started = now();
  wchar_t path[MAX_PATH], parent_id[32];
  if (GetEnvironmentVariableW(L"BENCH_RESULT", path, MAX_PATH) == 0) return 0;  // length without the NUL
  unsigned long long parent_created = 0;
  if (GetEnvironmentVariableW(L"TRAVEK_ONEFILE_PARENT", parent_id, 32)) {
    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, wcstoul(parent_id, nullptr, 10));
    if (parent) parent_created = creation_of(parent), CloseHandle(parent);
  }
  FILE *file = _wfopen(path, L"w");
  if (!file) return 1;
  fprintf(file, "run_code=%llu\nself_created=%llu\nparent_created=%llu\n", started, creation_of(GetCurrentProcess()),
          parent_created);
  fprintf(file, "run_code_return=%llu\n", now());
  fclose(file);
  return 0;
}
