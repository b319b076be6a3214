// The bench's main program: the bench probe as an executable. At the start of
// its main it writes, to the file named by BENCH_RESULT, now and its own
// process's creation as FILETIME counts (100 ns), and the time it returns.
#include <windows.h>

#include <stdio.h>

namespace {

unsigned long long as_count(FILETIME time) {
  return (unsigned long long)time.dwHighDateTime << 32 | time.dwLowDateTime;
}

unsigned long long now() {
  FILETIME time;
  GetSystemTimePreciseAsFileTime(&time);
  return as_count(time);
}

}  // namespace

int wmain() {
  unsigned long long started = now();
  wchar_t path[MAX_PATH];
  if (GetEnvironmentVariableW(L"BENCH_RESULT", path, MAX_PATH) == 0) return 0;  // length without the NUL
  FILETIME created, ended, kernel, user;
  unsigned long long self_created =
      GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user) ? as_count(created) : 0;
  FILE *file = _wfopen(path, L"w");
  if (!file) return 1;
  fprintf(file, "run_code=%llu\nself_created=%llu\n", started, self_created);
  fprintf(file, "run_code_return=%llu\n", now());
  fclose(file);
  return 0;
}
