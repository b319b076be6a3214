/*
 * Gathers the real system, C library and zstd functions in one table of pointers, system_calls,
 * which is filled during static initialisation.
 */
#include "launcher/platform.h"

#include <stdlib.h>
#include <zstd.h>

#include "launcher/shell_functions.h"

namespace {

// Looked up at run time, so a Kernel32 without this export gives null here.
GetFinalPathNameByHandleWFunction find_final_path_function() {
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<GetFinalPathNameByHandleWFunction>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "GetFinalPathNameByHandleW")));
}

ZSTD_DCtx_s *create_decompression_context() { return ZSTD_createDCtx(); }

}  // namespace

SystemCalls real_system_calls() {
  return SystemCalls{
      find_final_path_function, shell_get_folder_path, SetConsoleCtrlHandler, shell_command_line_to_argv,
      K32GetModuleFileNameExW,  malloc,                create_decompression_context, CreateProcessW,
  };
}

SystemCalls system_calls = real_system_calls();
