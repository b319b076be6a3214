/*
 * Forwards a folder query to SHGetFolderPathW, looked up again on each call in a shell32 handle
 * that is cached after the first successful load.
 */
#include "base/shell_functions.h"

#include <atomic>

#include "base/system_library.h"

namespace {

// Loaded once and kept for the life of the process.
std::atomic<HMODULE> shell_module{nullptr};

template <typename Function>
Function find_shell_function(const char *name) {
  HMODULE module = shell_module.load();
  // Two threads may both load here; they get the same handle, so either store is right. A failed
  // load is retried next time.
  if (module == nullptr) {
    module = load_system_library(L"shell32.dll");
    if (module == nullptr) return nullptr;
    shell_module.store(module);
  }
  return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

}  // namespace

HRESULT WINAPI shell_get_folder_path(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path) {
  auto function = find_shell_function<decltype(&SHGetFolderPathW)>("SHGetFolderPathW");
  return function == nullptr ? E_FAIL : function(owner, folder, token, flags, path);
}
