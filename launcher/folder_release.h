// A folder that the parent still unpacks, or a kept one whose packed files
// it still checks (and heals), while the child starts: the child does its own
// start-up, then waits for the parent's word before it touches the folder.
// The word is an unnamed manual-reset event that the child inherits; beside
// it the child inherits a handle to the parent, so that a parent gone without
// a word never leaves it waiting (the job ends it too, where there is one),
// and an event by which it tells the parent that the application starts.
#pragma once

#include "base/platform.h"

// Parent, before the child is created: the event and the parent's own
// handle, both inheritable, named to the child in the environment. False,
// with nothing made, when either cannot be made: the folder is then made
// ready before the child starts.
bool prepare_folder_release();

// Parent, once the folder is ready: the child goes on. Both
// handles are closed.
void release_folder();

// The first child, before it touches the folder: returns once the parent's
// word has come; ends the process, without a line, when the parent ended
// without it. A release that is missing, or whose values are not an event, a
// process and an event (or 0) of this process, ends it with one line and exit
// code 2. The variable goes from the environment, so the application never
// sees it.
void wait_for_folder_release();
constexpr const char *kFolderReleaseMessage = "Error, the child instance was started without its parent's handles.";

// True when the environment names a release, whatever its values.
bool folder_release_named();

// Parent, after prepare_folder_release: set once the child is about to call
// run_code (null where it could not be made). Work that would only slow the
// child's start, such as collecting dead runs' folders, waits for it.
HANDLE application_start_event();

// Child, with the main DLL loaded: tells the parent that the application starts.
void announce_application_start();
