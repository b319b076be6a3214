#include "launcher/main_dll.h"

#include <wchar.h>

#include "base/error_line.h"
#include "base/error_reporting.h"
#include "base/owned_handle.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/user_interface.h"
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
    return system_calls.load_library(main_dll_path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  // The main DLL's own dependencies come from its folder, the target
  // directory and System32, never from the current directory or PATH.
  add_dll_directory(target_directory);
  return system_calls.load_library(
      main_dll_path, nullptr,
      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

const wchar_t *main_dll_name() {
  const wchar_t *last = wcsrchr(main_dll_path, L'\\');
  return last != nullptr ? last + 1 : main_dll_path;
}

// A denied load of a file that can be read is the system's rule for the
// folder (a software restriction or application control policy), not the
// file's own access.
bool main_dll_readable() {
  OwnedHandle file(CreateFileW(main_dll_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid();
}

bool load_blocked_by_policy(DWORD error) {
  return error == ERROR_ACCESS_DISABLED_BY_POLICY || (error == ERROR_ACCESS_DENIED && main_dll_readable());
}

void print_policy_line() {
  start_error_line(STD_ERROR_HANDLE);
  add_error_text("The system's policy does not allow programs to run from '");
  add_error_text(target_directory);
  add_error_text(
      "'; TMP set to a folder where programs may run, or a build whose kept folder is in such a place, "
      "allows it.");
  finish_error_line();
}

}  // namespace

int start_main_dll() {
  // Before the load: neither the DLL's start-up nor the application sees it.
  take_failure_dialog_handover();
  HMODULE main_dll = load_main_dll();
  if (main_dll == nullptr) {
    DWORD error = GetLastError();
    print_error_with_code("Error, load DLL.", error);
    set_failure_meaning(FailureMeaning::kMissingPart, main_dll_name());
    if (load_blocked_by_policy(error)) {
      set_failure_meaning(FailureMeaning::kPolicyBlocked);
      print_policy_line();
    }
    // A missing or unloadable DLL: the next line names it, read from the files.
    if (error == ERROR_MOD_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT) print_missing_import_line();
    exit_after_failure();
  }

  auto run_code = reinterpret_cast<RunCodeFunction>(reinterpret_cast<void *>(GetProcAddress(main_dll, "run_code")));
  if (run_code == nullptr) {
    set_failure_meaning(FailureMeaning::kMissingPart, main_dll_name());
    fail_with_output_line("Error, DLL entry point not found.");
  }

  announce_application_start();
  // The DLL is never unloaded: the process ends with run_code's result.
  return run_code(program_argument_count, program_arguments, main_dll_path);
}
