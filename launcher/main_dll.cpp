#include "launcher/main_dll.h"

#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "launcher/folder_release.h"
#include "launcher/missing_import.h"
#include "payload/extraction.h"

namespace {

using AddDllDirectoryFunction = DLL_DIRECTORY_COOKIE(WINAPI *)(PCWSTR);

HMODULE load_main_dll() {
  // Vista, and 7 without its loader update, have neither AddDllDirectory nor
  // the search flags that come with it.
  auto add_dll_directory =
      reinterpret_cast<AddDllDirectoryFunction>(system_calls.find_kernel_function("AddDllDirectory"));
  if (add_dll_directory == nullptr) {
    // The DLL's own folder comes first for its dependencies, then the system
    // directories; the current directory left the search order at start-up.
    return LoadLibraryExW(main_dll_path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  // The main DLL's own dependencies come from its folder, the target
  // directory and System32, never from the current directory or PATH.
  add_dll_directory(target_directory);
  return LoadLibraryExW(
      main_dll_path, nullptr,
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int start_main_dll() {
  HMODULE main_dll = load_main_dll();
  if (main_dll == nullptr) {
    DWORD error = GetLastError();
    print_error_with_code("Error, load DLL.", error);
    // A missing or unloadable DLL: the next line names it, read from the files.
    if (error == ERROR_MOD_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT) print_missing_import_line();
    exit_after_failure();
  }

  auto run_code = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void *>(GetProcAddress(main_dll, "run_code")));
  if (run_code == nullptr) fail_with_output_line("Error, DLL entry point not found.");

  announce_application_start();
  // The DLL is never unloaded: the process ends with run_code's result.
  return run_code(program_argument_count, program_arguments, main_dll_path);
}
