#include "base/system_calls.h"

#include <stdlib.h>
#include <string.h>
#include <zstd.h>

#include "base/shell_functions.h"
#include "base/system_library.h"

namespace {

using QueryFullProcessImageNameWFunction = BOOL(WINAPI *)(HANDLE, DWORD, LPWSTR, PDWORD);
// NtQueryInformationProcess; its header is the driver kit's, so the one
// record it fills here is written out below.
using QueryInformationProcessFunction = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);

// ntdll fills this record by position, so field order and widths must stay as they are. In a
// 64-bit build each LONG is padded to eight bytes, which makes 48 in all; the call refuses a size
// that differs.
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
  // Looks up through the table, not by calling the function above directly, so a swapped
  // find_kernel_function takes effect here too.
  auto function = reinterpret_cast<QueryFullProcessImageNameWFunction>(
      system_calls.find_kernel_function("QueryFullProcessImageNameW"));
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(process, flags, path, size);
}

// ntdll is in every process from its first instruction, so it is only looked up.
bool query_real_parent_process_id(HANDLE process, DWORD *process_id) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  auto function = reinterpret_cast<QueryInformationProcessFunction>(
      reinterpret_cast<void *>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (function == nullptr) return false;
  ProcessBasicInformation information = {};
  ULONG returned = 0;
  // A negative status is a failure.
  if (function(process, kProcessBasicInformationClass, &information, sizeof information, &returned) < 0) {
    return false;
  }
  *process_id = static_cast<DWORD>(information.inherited_from_unique_process_id);
  return true;
}

// The token functions as base/security_functions finds them (kernelbase, else
// advapi32), looked up here because that file goes through this seam.
void *find_token_function(const char *name) {
  void *function = find_kernelbase_function(name);
  if (function != nullptr) return function;
  HMODULE advapi = load_system_library(L"advapi32.dll");  // stays loaded for the process
  return advapi != nullptr ? reinterpret_cast<void *>(GetProcAddress(advapi, name)) : nullptr;
}

// The token's integrity level: the last subauthority of its label's SID.
bool read_integrity_level(decltype(&GetTokenInformation) get_token_information, HANDLE token, DWORD *level) {
  alignas(8) uint8_t label[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  // Fails when the buffer is too small, which no label's SID makes it.
  if (!get_token_information(token, TokenIntegrityLevel, label, sizeof label, &needed)) return false;
  const uint8_t *sid = static_cast<const uint8_t *>(reinterpret_cast<TOKEN_MANDATORY_LABEL *>(label)->Label.Sid);
  uint8_t count = sid[1];
  if (count == 0) return false;
  memcpy(level, sid + 8 + 4 * (count - 1), sizeof *level);
  return true;
}

// The current process's token without an open (GetCurrentProcessToken, an
// inline function of the headers): Windows 8 and later take it for queries,
// earlier systems refuse it as an invalid handle.
HANDLE current_process_token() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)); }

// Elevated by the token's elevation type or, failing that, its integrity
// level; read_type says whether the type could be read at all.
bool token_runs_elevated(decltype(&GetTokenInformation) get_token_information, HANDLE token, bool *read_type) {
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD needed = 0;
  *read_type = get_token_information(token, TokenElevationType, &type, sizeof type, &needed) != FALSE;
  if (*read_type && type == TokenElevationTypeFull) return true;
  DWORD level = 0;
  return read_integrity_level(get_token_information, token, &level) && level >= SECURITY_MANDATORY_HIGH_RID;
}

// This process's answer, asked once: its token's elevation and level stay
// as the process was started with them.
enum class OwnElevation : unsigned char { kUnknown, kElevated, kNotElevated };
OwnElevation own_elevation = OwnElevation::kUnknown;

bool process_runs_elevated(HANDLE process) {
  bool own = process == GetCurrentProcess();
  if (own && own_elevation != OwnElevation::kUnknown) return own_elevation == OwnElevation::kElevated;
  auto open_process_token = reinterpret_cast<decltype(&OpenProcessToken)>(find_token_function("OpenProcessToken"));
  auto get_token_information =
      reinterpret_cast<decltype(&GetTokenInformation)>(find_token_function("GetTokenInformation"));
  if (open_process_token == nullptr || get_token_information == nullptr) return false;
  bool read_type = false;
  bool elevated = own && token_runs_elevated(get_token_information, current_process_token(), &read_type);
  // A system that refuses the pseudo-handle reads the type of no token: the
  // token is opened, as for any other process.
  if (!read_type) {
    HANDLE token = nullptr;
    // Limited query access to the process is enough from Vista on.
    if (!open_process_token(process, TOKEN_QUERY, &token)) return false;
    elevated = token_runs_elevated(get_token_information, token, &read_type);
    CloseHandle(token);
  }
  if (own) own_elevation = elevated ? OwnElevation::kElevated : OwnElevation::kNotElevated;
  return elevated;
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
      process_runs_elevated,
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
