// A main program that is an executable: the parent starts it from the
// folder, in a job of its own, and the folder lives until the job holds no
// process any more. No second launcher instance takes part.
#pragma once

#include "base/platform.h"

// The launcher's exit codes for a program that ended the way the loader ends
// a program it cannot start: a DLL it lacks, or one for another machine.
constexpr DWORD kProgramDllNotFound = 0xC0000135;         // STATUS_DLL_NOT_FOUND
constexpr DWORD kProgramInvalidImageFormat = 0xC000007B;  // STATUS_INVALID_IMAGE_FORMAT
// How often the wait for the job's end looks at the job's count of processes
// itself, should a message of its completion port not come (their delivery
// is not guaranteed).
constexpr DWORD kJobCountPollMs = 500;

// Whether this build's main program is an executable (TRAVEK_FLAG_MAIN_PROGRAM).
bool main_is_program();
// Parent, with the target directory made: make_folder_ready unpacks the
// payload or checks a kept directory; then the program runs, and its exit
// code, once nothing of the job is left, is the return value.
int run_main_program(void (*make_folder_ready)());
