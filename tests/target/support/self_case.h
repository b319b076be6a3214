// Cases that must end the process (a guard, exit 2) run in a fresh copy of the
// test program: the test starts it with "--case NAME" and checks what it saw.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/error_reporting.h"

using SelfCaseFunction = void (*)();

struct SelfCaseRegistration {
  SelfCaseRegistration(const char *name, SelfCaseFunction function);
};

#define TRAVEK_SELF_CASE_JOIN2(a, b) a##b
#define TRAVEK_SELF_CASE_JOIN(a, b) TRAVEK_SELF_CASE_JOIN2(a, b)
// Defines a named case body that runs only in the copy started for it.
#define SELF_CASE(name)                                                                 \
  static void TRAVEK_SELF_CASE_JOIN(self_case_, __LINE__)();                            \
  static SelfCaseRegistration TRAVEK_SELF_CASE_JOIN(self_case_registration_, __LINE__)( \
      name, TRAVEK_SELF_CASE_JOIN(self_case_, __LINE__));                               \
  static void TRAVEK_SELF_CASE_JOIN(self_case_, __LINE__)()

struct ProcessResult {
  unsigned long exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs this test program with --case NAME; extra_environment entries are
// NAME=VALUE strings added to (or, with an empty VALUE, removed from) the
// inherited environment.
ProcessResult run_self_case(const char *name, const std::vector<std::wstring> &extra_environment = {});

// Starts a process with the given standard handles (inheritable) and
// environment changes, without waiting. False, with the system's code in
// *start_error, when it cannot be started; the thread handle is closed.
bool start_process(const std::wstring &application, const std::wstring &command_line,
                   const std::vector<std::wstring> &extra_environment, const std::wstring &directory, HANDLE input,
                   HANDLE output, HANDLE error, PROCESS_INFORMATION *process, DWORD *start_error);

// Runs any command line with both streams captured, in the given directory
// (empty: the current one) and environment changes.
ProcessResult run_process(const std::wstring &application, const std::wstring &command_line,
                          const std::vector<std::wstring> &extra_environment = {}, const std::wstring &directory = L"");

// The inherited environment with NAME=VALUE changes applied (an empty VALUE
// removes NAME), as a block for CreateProcessW.
std::wstring environment_block(const std::vector<std::wstring> &changes);

std::wstring own_executable_path();

// A driver process's findings, one "key=value" line each on standard output,
// and their reading on the test's side.
void report(const char *key, unsigned long value);
std::map<std::string, unsigned long> parse_report(const std::string &text);
std::string narrow(const std::wstring &text);
std::wstring widen(const std::string &text);
