#include "launcher/platform.h"

#include <stdlib.h>
#include <zstd.h>

namespace {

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
      find_final_path_function, SHGetFolderPathW,   SetConsoleCtrlHandler, CommandLineToArgvW,
      K32GetModuleFileNameExW,  malloc,             create_decompression_context,
  };
}

SystemCalls system_calls = real_system_calls();
