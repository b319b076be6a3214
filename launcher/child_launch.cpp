#include "launcher/child_launch.h"

#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "base/system_values.h"
#include "base/user_interface.h"
#include "launcher/cleanup.h"
#include "launcher/folder_release.h"
#include "launcher/progress_window.h"
#include "paths/run_identity.h"
#include "payload/run_collection.h"
#include "payload/run_mark.h"
#include "payload/version_pruning.h"

wchar_t child_command_line[kChildCommandLineUnits];

namespace {

wchar_t program_directory[kProgramDirectoryUnits];
wchar_t launch_path[kLaunchPathUnits];

void fill_launch_path() {
  if (launch_path[0] != L'\0') return;
  // A cut path would start some other file, or none.
  size_t length = fill_text_buffer(launch_path, kLaunchPathUnits, [](wchar_t *buffer, DWORD room) {
    return GetModuleFileNameW(nullptr, buffer, room);
  });
  if (length == 0) silent_guard();
}

// The child ends with the parent: the job's one handle is the parent's, not
// inherited, and closes when the parent ends, however it ends. What the
// application starts leaves the job, so its helpers live on. Null where the
// job cannot be made.
HANDLE make_child_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  // Deliberately never closed: the process's end closes it.
  return job;
}

// The child, in the job where the system can put it there at creation, else
// created running and joined right after: it waits for the word and watches
// this process, so a parent ended before the word takes it along either way.
// Where the job is refused (a parent already in a job that forbids it, as on
// Windows 7), the run goes on without it. False with the system's code.
bool create_child(STARTUPINFOW *startup, PROCESS_INFORMATION *process, DWORD *error) {
  HANDLE job = make_child_job();
  LPPROC_THREAD_ATTRIBUTE_LIST list = job != nullptr ? make_job_list(&job) : nullptr;
  if (list != nullptr) {
    STARTUPINFOEXW extended = {};
    extended.StartupInfo = *startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    if (system_calls.create_process(launch_path, child_command_line, nullptr, nullptr, TRUE,
                                    NORMAL_PRIORITY_CLASS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                    &extended.StartupInfo, process)) {
      return true;
    }
  }
  if (!system_calls.create_process(launch_path, child_command_line, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                                   nullptr, nullptr, startup, process)) {
    *error = GetLastError();
    return false;
  }
  if (job != nullptr && !system_calls.assign_process_to_job_object(job, process->hProcess)) CloseHandle(job);
  return true;
}

// The job list in the extended startup information (Windows 10 and later):
// the process is in the job from its first instruction.
constexpr size_t kAttributeListBytes = 256;
alignas(8) uint8_t attribute_list[kAttributeListBytes];

using InitializeAttributeListFunction = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
using UpdateAttributeFunction = BOOL(WINAPI *)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID,
                                               PSIZE_T);

}  // namespace

// The list naming job, or null where the system has no such list; the job's
// handle stays where the list points at it until the child is created.
LPPROC_THREAD_ATTRIBUTE_LIST make_job_list(HANDLE *job) {
  auto initialize = reinterpret_cast<InitializeAttributeListFunction>(
      system_calls.find_kernel_function("InitializeProcThreadAttributeList"));
  auto update =
      reinterpret_cast<UpdateAttributeFunction>(system_calls.find_kernel_function("UpdateProcThreadAttribute"));
  if (initialize == nullptr || update == nullptr) return nullptr;
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_list);
  SIZE_T size = kAttributeListBytes;
  // FALSE with the size it needs when the room is too small.
  if (!initialize(list, 1, 0, &size)) return nullptr;
  // Refused before Windows 10, which knows no job list.
  if (!update(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof *job, nullptr, nullptr)) return nullptr;
  return list;
}

STARTUPINFOW make_startup_information() {
  // The child (or the main program) writes to the very streams the launcher was given.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return startup;
}

void set_child_environment() {
  fill_reported_own_path();
  program_directory[0] = L'\0';
  append_wide_string(program_directory, reported_own_path, kProgramDirectoryUnits);
  wchar_t *last_backslash = wcsrchr(program_directory, L'\\');
  if (last_backslash != nullptr) *last_backslash = L'\0';

  set_environment_value(kDirectoryVariable, program_directory);
  set_environment_value(kOriginalArgv0Variable, program_arguments[0]);
}

// The rule the run-time library's split applies to the first argument: a
// double quote toggles quoting, a backslash escapes nothing, and the argument
// ends at the first blank or tab outside quotes. (CommandLineToArgvW ends a
// quoted first argument at its closing quote; both agree wherever a blank or
// the end follows it.)
size_t first_argument_end(const wchar_t *line) {
  bool quoted = false;
  size_t end = 0;
  for (; line[end] != L'\0'; ++end) {
    if (line[end] == L'"') {
      quoted = !quoted;
    } else if (!quoted && (line[end] == L' ' || line[end] == L'\t')) {
      break;
    }
  }
  return end;
}

// The launch path in quotes (it can hold no quote), then the parent's line
// after its first argument unit for unit: every split of the child's line
// gives the parent's arguments, and GetCommandLineW shows what was typed.
void compose_child_command_line(const wchar_t *parent_line) {
  fill_launch_path();
  child_command_line[0] = L'\0';
  append_wide_string(child_command_line, L"\"", kChildCommandLineUnits);
  append_wide_string(child_command_line, launch_path, kChildCommandLineUnits);
  append_wide_string(child_command_line, L"\"", kChildCommandLineUnits);
  append_wide_string(child_command_line, parent_line + first_argument_end(parent_line), kChildCommandLineUnits);
}

void build_child_command_line() { compose_child_command_line(GetCommandLineW()); }

int run_child_instance(void (*make_folder_ready)()) {
  set_child_environment();
  fill_launch_path();
  STARTUPINFOW startup = make_startup_information();
  build_child_command_line();
  prepare_failure_dialog_handover();
  // The child does its start-up while the folder is made ready (unpacked, or
  // a kept one checked), and waits for the word, which it needs to start.
  if (!prepare_folder_release()) fail_with_output_line("Error, couldn't make the handles that start the child.");

  // Started and published under the lock: a console event either comes
  // first, and no child is started, or finds the child to stop.
  lock_unless_interrupted();
  PROCESS_INFORMATION process = {};
  DWORD error = 0;
  if (!create_child(&startup, &process, &error)) {
    unlock_interruption();
    fail_with_system_error("Error, couldn't launch child", error);
  }
  child_process_handle = process.hProcess;
  child_awaits_folder = true;
  unlock_interruption();
  CloseHandle(process.hThread);

  // A failure while the directory is made ready ends the run: the job ends the
  // waiting child with it, and so does the child's own wait on this process.
  if (make_folder_ready != nullptr) make_folder_ready();
  end_progress_window();
  // Under the lock: a console event either comes first, and the child
  // never goes on, or finds it running the application.
  lock_unless_interrupted();
  child_awaits_folder = false;
  release_folder();
  unlock_interruption();

  // Earlier runs' folders go while the application runs, at no cost to its start.
  if (!target_directory_kept) start_collection(application_start_event());
  if (target_directory_kept) start_kept_folder_upkeep(application_start_event());

  // Without the lock, so that a console event's clean-up can stop the child.
  WaitForSingleObject(process.hProcess, INFINITE);

  lock_interruption();
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child_process_handle, &exit_code)) exit_code = 1;
  CloseHandle(child_process_handle);
  child_process_handle = nullptr;
  unlock_interruption();

  finish_collection();
  finish_kept_folder_upkeep();
  // A later instance in the same folder (the application started again, a
  // nested start) keeps it until it ends too.
  wait_for_other_instances();
  cleanup_child_and_directory();
  // The child's failure dialog waits for the person only once its folder is gone.
  show_handed_failure_dialog();
  return static_cast<int>(exit_code);
}
