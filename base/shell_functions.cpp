#include "base/shell_functions.h"

#include <atomic>

#include "base/system_library.h"

namespace {

// Loaded once and kept; the console handler's thread may be the first caller.
std::atomic<HMODULE> shell_module{nullptr};

template <typename Function>
Function find_shell_function(const char *name) {
  HMODULE module = shell_module.load();
  if (module == nullptr) {
    module = load_system_library(L"shell32.dll");
    if (module == nullptr) return nullptr;
    shell_module.store(module);
  }
  return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

}  // namespace

LPWSTR *WINAPI shell_command_line_to_argv(LPCWSTR command_line, int *count) {
  auto function = find_shell_function<decltype(&CommandLineToArgvW)>("CommandLineToArgvW");
  if (function == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return function(command_line, count);
}

HRESULT WINAPI shell_get_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  auto function = find_shell_function<decltype(&SHGetFolderPathW)>("SHGetFolderPathW");
  return function == nullptr ? E_FAIL : function(owner, folder, token, flags, path);
}
