// A small seam over the few system calls whose failures a test cannot make
// happen for real: the launcher calls them through these pointers, which
// point at the real functions unless a test swaps one out.
#pragma once

#include "base/platform.h"

struct ZSTD_DCtx_s;

using GetFinalPathNameByHandleWFunction = DWORD(WINAPI *)(HANDLE, LPWSTR, DWORD, DWORD);

struct SystemCalls {
  // Looks up GetFinalPathNameByHandleW at run time; null when the system has none.
  GetFinalPathNameByHandleWFunction (*find_final_path_function)();
  // Looks up a kernel32 function that not every supported Windows has; null
  // when this one has none.
  void *(*find_kernel_function)(const char *name);
  HRESULT(WINAPI *get_folder_path)(HWND, int, HANDLE, DWORD, LPWSTR);
  BOOL(WINAPI *set_console_ctrl_handler)(PHANDLER_ROUTINE, BOOL);
  // As QueryFullProcessImageNameW, looked up at run time; FALSE with
  // ERROR_PROC_NOT_FOUND where kernel32 has none.
  BOOL(WINAPI *query_process_image_name)(HANDLE, DWORD, LPWSTR, PDWORD);
  // The id of the process that created the given one (ntdll's process basic
  // information, looked up at run time); false when it cannot be read.
  bool (*query_real_parent_process_id)(HANDLE process, DWORD *);
  // True when the process's token is elevated: TokenElevationTypeFull, or a
  // High or System integrity level. False when it cannot be read.
  bool (*process_runs_elevated)(HANDLE process);
  void *(*allocate)(size_t);
  ZSTD_DCtx_s *(*create_decompression_context)();
  // The entry files' and the run mark's creation and writes, which a test makes fail for one of them.
  HANDLE(WINAPI *create_file)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI *write_file)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI *create_process)
  (LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
   LPPROCESS_INFORMATION);
  BOOL(WINAPI *assign_process_to_job_object)(HANDLE, HANDLE);
  // The main DLL's load, which a test makes fail as a system policy does.
  HMODULE(WINAPI *load_library)(LPCWSTR, HANDLE, DWORD);
  // Looks a function up in kernelbase, never loading it; null where this
  // system's kernelbase has none of that name (Vista has no kernelbase).
  void *(*find_kernelbase_function)(const char *name);
};

extern SystemCalls system_calls;

// How long a running child has to end after a console event before it is
// terminated (launcher/cleanup); a test shortens it.
constexpr DWORD kChildGracePeriodMs = 5000;
extern DWORD child_grace_period_ms;

// The real functions, for a test that restores one.
SystemCalls real_system_calls();
