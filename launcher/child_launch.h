// The parent instance starts its own executable again as the child instance,
// waits for it and ends with its exit code.
#pragma once

#include <stddef.h>

#include "base/platform.h"

constexpr size_t kLaunchPathUnits = 4096;
constexpr size_t kProgramDirectoryUnits = 4097;
constexpr size_t kChildCommandLineUnits = 32768;

extern wchar_t child_command_line[kChildCommandLineUnits];

// make_folder_ready (null: the folder is ready) unpacks the payload or checks
// a kept directory; it runs while the child starts, and the child waits for
// it before it touches the folder.
int run_child_instance(void (*make_folder_ready)());
void set_child_environment();
// The child's command line: the quoted launch path and the raw tail of the
// process's own command line.
void build_child_command_line();
// The same from a given parent line; a line that does not fit ends the process.
void compose_child_command_line(const wchar_t *parent_line);
// The index of the unit that ends a command line's first argument.
size_t first_argument_end(const wchar_t *line);

// The extended startup information's job list naming *job, so that a process
// created with it is in the job from its first instruction (Windows 10 and
// later); null where the system has none. One list serves the one process a
// run starts, and *job must stay where it is until that process is created.
LPPROC_THREAD_ATTRIBUTE_LIST make_job_list(HANDLE *job);
// Start-up information that hands a started process the launcher's own standard handles.
STARTUPINFOW make_startup_information();
