#include "launcher/main_dll.h"

#include "launcher/error_reporting.h"
#include "launcher/platform.h"
#include "launcher/role_selection.h"
#include "payload/extraction.h"

int start_main_dll() {
  // The main DLL's own dependencies come from its folder, the target
  // directory and System32, never from the current directory or PATH.
  AddDllDirectory(target_directory);
  HMODULE main_dll = LoadLibraryExW(main_dll_path, nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                        LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (main_dll == nullptr) fail_with_system_error("Error, load DLL.", GetLastError());

  auto run_code = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void *>(GetProcAddress(main_dll, "run_code")));
  if (run_code == nullptr) fail_with_output_line("Error, DLL entry point not found.");

  // The DLL is never unloaded: the process ends with run_code's result.
  return run_code(program_argument_count, program_arguments, main_dll_path);
}
