// The mark beside a fresh target directory: "<directory>.travek-run", made
// by the parent right after the directory and holding one fixed line. Every
// instance that uses the directory holds the mark open without delete
// sharing while it lives, so whoever can open it for delete alone knows
// that every instance of that run has ended. The directory itself holds
// exactly the packed files.
#pragma once

#include <stddef.h>

#include "base/platform.h"
#include "base/run_state.h"

constexpr const wchar_t *kRunMarkSuffix = L".travek-run";
constexpr char kRunMarkText[] = "travek run folder\r\n";
constexpr size_t kRunMarkTextBytes = sizeof kRunMarkText - 1;
constexpr size_t kRunMarkPathUnits = kTargetDirectoryUnits + 16;
// How often a parent whose child has ended looks whether later instances have.
constexpr DWORD kInstancePollMs = 50;

// "<directory>.travek-run" into path; false when it does not fit.
bool build_run_mark_path(wchar_t *path, size_t capacity, const wchar_t *directory);

// Parent, right after create_target_directory: makes and holds the mark of
// unpack_directory; from then on the undo steps (base/undo_steps) remove the
// directory, then release the mark. A mark that cannot be made leaves the run
// as it was without one.
void create_run_mark();

enum class RunMarkHold : unsigned char {
  kHeld,    // held until the process ends
  kEnding,  // the parent holds it alone: it is removing the folder
  kNone,    // no mark to hold: the run made none, or it is gone
};

// A child instance: holds the mark of directory until the process ends.
RunMarkHold hold_run_mark(const wchar_t *directory);

// Parent, once its child has ended: returns when no other instance holds
// the mark any more (at once when there is none), holding it alone.
void wait_for_other_instances();

// A dead run's mark at path, opened for this process alone when no instance
// holds it and it is one that a launcher made; INVALID_HANDLE_VALUE otherwise.
HANDLE take_dead_run_mark(const wchar_t *path);
// Deletes a taken mark and closes it.
void delete_taken_run_mark(HANDLE mark);
