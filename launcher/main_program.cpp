#include "launcher/main_program.h"

#include <wchar.h>

#include "base/bounded_string.h"
#include "base/environment.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_calls.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "launcher/child_launch.h"
#include "launcher/cleanup.h"
#include "launcher/missing_import.h"
#include "launcher/progress_window.h"
#include "paths/run_identity.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"
#include "payload/kept_directory.h"
#include "payload/run_collection.h"
#include "payload/run_mark.h"

namespace {

constexpr size_t kProgramCommandLineUnits = 32768;
// The completion key of the job's one port: the only key that it carries.
constexpr ULONG_PTR kProgramJobKey = 1;

wchar_t program_command_line[kProgramCommandLineUnits];
wchar_t program_path[kMainDllPathUnits];

// The first entry in the target directory. The unpacking named it in the
// directory it wrote, which for a kept one is the sibling that was then put
// in its place; a kept directory found intact was not unpacked at all, and
// the stream, untouched, gives the name.
void fill_program_path() {
  if (main_dll_path[0] == L'\0') {
    open_attached_data();
    record_main_dll_path();
    close_attached_data();
  }
  const wchar_t *name = main_dll_path + wcslen(unpack_directory) + 1;
  program_path[0] = L'\0';
  append_wide_string(program_path, target_directory, kMainDllPathUnits);
  append_wide_string(program_path, L"\\", kMainDllPathUnits);
  append_wide_string(program_path, name, kMainDllPathUnits);
}

// The program's path in quotes (it can hold no quote), then the launcher's
// line after its first argument unit for unit, as a child instance gets it.
void compose_program_command_line() {
  const wchar_t *line = GetCommandLineW();
  program_command_line[0] = L'\0';
  append_wide_string(program_command_line, L"\"", kProgramCommandLineUnits);
  append_wide_string(program_command_line, program_path, kProgramCommandLineUnits);
  append_wide_string(program_command_line, L"\"", kProgramCommandLineUnits);
  append_wide_string(program_command_line, line + first_argument_end(line), kProgramCommandLineUnits);
}

// The program sees what a main DLL sees, and no run identity: a launcher it
// starts makes a run of its own.
void prepare_program_environment() {
  set_child_environment();
  for (const directory_spec_rules::Token &token : directory_spec_rules::kTokens) {
    if (token.variable != nullptr) set_environment_value(token.variable, nullptr);
  }
  set_environment_value(kNestingDepthVariable, nullptr);
  set_environment_value(kFolderReleaseVariable, nullptr);
}

// The job ends everything in it when the launcher ends, however it ends: its
// one handle is the launcher's and never inherited. What the program starts
// stays in it unless it asks to leave (CREATE_BREAKAWAY_FROM_JOB), so the
// folder lives as long as the application. Its port says when it is empty.
// False where no job can be made (a launcher in a job that allows no other).
bool make_program_job(HANDLE *job, HANDLE *port) {
  *port = nullptr;
  *job = CreateJobObjectW(nullptr, nullptr);
  if (*job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(*job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(*job);
    *job = nullptr;
    return false;
  }
  // Without a port the wait looks at the job's count of processes alone.
  *port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (*port != nullptr) {
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {};
    association.CompletionKey = reinterpret_cast<PVOID>(kProgramJobKey);
    association.CompletionPort = *port;
    if (!SetInformationJobObject(*job, JobObjectAssociateCompletionPortInformation, &association, sizeof association)) {
      CloseHandle(*port);
      *port = nullptr;
    }
  }
  return true;
}

enum class JobCount : unsigned char { kEmpty, kRunning, kUnknown };

// The job's own count of processes. A count that has never seen a process
// tells nothing: Wine 8 answers the query with zeros throughout.
JobCount read_job_count(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) ||
      accounting.TotalProcesses == 0) {
    return JobCount::kUnknown;
  }
  return accounting.ActiveProcesses == 0 ? JobCount::kEmpty : JobCount::kRunning;
}

// Returns once the job holds no process: its port's "no active process"
// message, or its own count, looked at between two messages, since their
// delivery is not guaranteed. Without a port or a count, the program's own
// end (already waited for) is all there is to go by.
void wait_for_empty_job(HANDLE job, HANDLE port) {
  for (;;) {
    if (port == nullptr) {
      if (read_job_count(job) != JobCount::kRunning) return;
      Sleep(kJobCountPollMs);
      continue;
    }
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    if (GetQueuedCompletionStatus(port, &message, &key, &detail, kJobCountPollMs)) {
      if (key == kProgramJobKey && message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) return;
    } else if (read_job_count(job) == JobCount::kEmpty) {
      return;
    }
  }
}

// The loader's end of a program it could not start, in the terms of a load
// that failed (launcher/main_dll): the line, then the DLL it lacks.
[[noreturn]] void fail_program_start(DWORD loader_error) {
  finish_collection();
  print_error_with_code("Error, couldn't start the main program.", loader_error);
  print_missing_import_line();
  exit_after_failure();
}

}  // namespace

bool main_is_program() { return (travek_launcher_flags & TRAVEK_FLAG_MAIN_PROGRAM) != 0; }

int run_main_program(void (*make_folder_ready)()) {
  make_folder_ready();
  // Gone before the application can show its own windows.
  end_progress_window();
  fill_program_path();
  // As a child instance would: another build never replaces the directory under the program.
  if (target_directory_kept) hold_kept_directory_marker();
  prepare_program_environment();
  compose_program_command_line();
  STARTUPINFOW startup = make_startup_information();
  HANDLE job = nullptr;
  HANDLE port = nullptr;
  bool in_job = make_program_job(&job, &port);

  // Started and published under the lock: a console event either comes
  // first, and no program is started, or finds it (and its job) to stop.
  lock_unless_interrupted();
  PROCESS_INFORMATION process = {};
  // In the job from its first instruction where the system has a job list:
  // a launcher killed at any moment takes it along, and nothing it starts
  // escapes the job.
  LPPROC_THREAD_ATTRIBUTE_LIST list = in_job ? make_job_list(&job) : nullptr;
  bool created_in_job = false;
  if (list != nullptr) {
    STARTUPINFOEXW extended = {};
    extended.StartupInfo = startup;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = list;
    created_in_job = system_calls.create_process(program_path, program_command_line, nullptr, nullptr, TRUE,
                                                 NORMAL_PRIORITY_CLASS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                 &extended.StartupInfo, &process) != FALSE;
  }
  // Elsewhere suspended until it is in the job, so that nothing it starts escapes it.
  if (!created_in_job &&
      !system_calls.create_process(program_path, program_command_line, nullptr, nullptr, TRUE,
                                   NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
    DWORD error = GetLastError();
    unlock_interruption();
    fail_with_system_error("Error, couldn't start the main program.", error);
  }
  // A launcher that is itself in a job that forbids another (Windows 7) runs
  // the program without one: the folder then lives as long as the program.
  if (!created_in_job && in_job && !system_calls.assign_process_to_job_object(job, process.hProcess)) {
    CloseHandle(job);
    if (port != nullptr) CloseHandle(port);
    job = port = nullptr;
    in_job = false;
  }
  if (!created_in_job) ResumeThread(process.hThread);
  child_process_handle = process.hProcess;
  child_job_handle = job;
  unlock_interruption();
  CloseHandle(process.hThread);

  // Earlier runs' folders go while the application runs.
  if (!target_directory_kept) start_collection(nullptr);

  // Without the lock, so that a console event's clean-up can stop the program.
  WaitForSingleObject(process.hProcess, INFINITE);
  if (in_job) wait_for_empty_job(job, port);

  lock_interruption();
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child_process_handle, &exit_code)) exit_code = 1;
  CloseHandle(child_process_handle);
  child_process_handle = nullptr;
  // Deliberately left open: the launcher's end closes it.
  child_job_handle = nullptr;
  unlock_interruption();
  if (port != nullptr) CloseHandle(port);

  if (exit_code == kProgramDllNotFound) fail_program_start(ERROR_MOD_NOT_FOUND);
  if (exit_code == kProgramInvalidImageFormat) fail_program_start(ERROR_BAD_EXE_FORMAT);

  finish_collection();
  wait_for_other_instances();
  cleanup_child_and_directory();
  return static_cast<int>(exit_code);
}
