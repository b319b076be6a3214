#include "base/system_calls.h"

#include <stdlib.h>
#include <zstd.h>

#include "base/shell_functions.h"
#include "base/system_library.h"

namespace {

using GetModuleFileNameExWFunction = DWORD(WINAPI *)(HANDLE, HMODULE, LPWSTR, DWORD);

void *find_kernel_function(const char *name) {
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(kernel, name));
}

GetFinalPathNameByHandleWFunction find_final_path_function() {
  return reinterpret_cast<GetFinalPathNameByHandleWFunction>(find_kernel_function("GetFinalPathNameByHandleW"));
}

// Windows 7 moved the function into kernel32; before, only psapi has it.
DWORD WINAPI get_module_file_name_ex(HANDLE process, HMODULE module, LPWSTR path, DWORD size) {
  auto function =
      reinterpret_cast<GetModuleFileNameExWFunction>(system_calls.find_kernel_function("K32GetModuleFileNameExW"));
  if (function == nullptr) {
    HMODULE psapi = load_system_library(L"psapi.dll");  // stays loaded for the process
    if (psapi != nullptr) {
      function = reinterpret_cast<GetModuleFileNameExWFunction>(
          reinterpret_cast<void *>(GetProcAddress(psapi, "GetModuleFileNameExW")));
    }
  }
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return function(process, module, path, size);
}

ZSTD_DCtx_s *create_decompression_context() { return ZSTD_createDCtx(); }

}  // namespace

SystemCalls real_system_calls() {
  return SystemCalls{
      find_final_path_function,     find_kernel_function,    shell_get_folder_path,
      SetConsoleCtrlHandler,        get_module_file_name_ex, malloc,
      create_decompression_context, CreateProcessW,
  };
}

SystemCalls system_calls = real_system_calls();
