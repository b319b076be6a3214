#include "base/system_calls.h"

#include <stdlib.h>
#include <zstd.h>

#include "base/shell_functions.h"

namespace {

using QueryFullProcessImageNameWFunction = BOOL(WINAPI *)(HANDLE, DWORD, LPWSTR, PDWORD);
// NtQueryInformationProcess; its header is the driver kit's, so the one
// record it fills here is written out below.
using QueryInformationProcessFunction = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);

struct ProcessBasicInformation {
  LONG exit_status;
  PVOID peb_base_address;
  ULONG_PTR affinity_mask;
  LONG base_priority;
  ULONG_PTR unique_process_id;
  ULONG_PTR inherited_from_unique_process_id;
};
constexpr int kProcessBasicInformationClass = 0;

void *find_kernel_function(const char *name) {
  HMODULE kernel = GetModuleHandleA("Kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(kernel, name));
}

void *find_kernelbase_function(const char *name) {
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  if (kernelbase == nullptr) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(kernelbase, name));
}

GetFinalPathNameByHandleWFunction find_final_path_function() {
  return reinterpret_cast<GetFinalPathNameByHandleWFunction>(find_kernel_function("GetFinalPathNameByHandleW"));
}

BOOL WINAPI query_process_image_name(HANDLE process, DWORD flags, LPWSTR path, PDWORD size) {
  auto function = reinterpret_cast<QueryFullProcessImageNameWFunction>(
      system_calls.find_kernel_function("QueryFullProcessImageNameW"));
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(process, flags, path, size);
}

// ntdll is in every process from its first instruction, so it is only looked up.
bool query_real_parent_process_id(DWORD *process_id) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  auto function = reinterpret_cast<QueryInformationProcessFunction>(
      reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (function == nullptr) return false;
  ProcessBasicInformation information = {};
  ULONG returned = 0;
  // A negative status is a failure.
  if (function(GetCurrentProcess(), kProcessBasicInformationClass, &information, sizeof information, &returned) < 0) {
    return false;
  }
  *process_id = static_cast<DWORD>(information.inherited_from_unique_process_id);
  return true;
}

ZSTD_DCtx_s *create_decompression_context() { return ZSTD_createDCtx(); }

}  // namespace

SystemCalls real_system_calls() {
  return SystemCalls{
      find_final_path_function,
      find_kernel_function,
      shell_get_folder_path,
      SetConsoleCtrlHandler,
      query_process_image_name,
      query_real_parent_process_id,
      malloc,
      create_decompression_context,
      CreateFileW,
      WriteFile,
      CreateProcessW,
      AssignProcessToJobObject,
      LoadLibraryExW,
      find_kernelbase_function,
  };
}

SystemCalls system_calls = real_system_calls();
DWORD child_grace_period_ms = kChildGracePeriodMs;
