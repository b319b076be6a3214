// The mark beside a fresh target directory: "<directory>.travek-run", made
// by the parent right after the directory. Its one line of fixed size names
// the directory's identity as the parent made it (paths/folder_identity.h),
// so that a copy beside another folder, or another folder put under the
// name, proves nothing. Every instance that uses the directory holds the mark
// open without delete sharing while it lives, so whoever can open it for
// delete alone knows that every instance of that run has ended. The
// directory itself holds exactly the packed files.
#pragma once

#include <stddef.h>

#include "base/platform.h"
#include "base/run_state.h"
#include "paths/folder_identity.h"

constexpr const wchar_t *kRunMarkSuffix = L".travek-run";
constexpr size_t kRunMarkPathUnits = kTargetDirectoryUnits + 16;
// "travek run folder VVVVVVVVVVVVVVVV IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII CCCCCCCCCCCCCCCC\r\n":
// the volume serial, the file ID's 16 bytes in order and the creation time in
// FILETIME ticks, in upper-case hexadecimal. A mark of the launchers before
// it ("travek run folder\r\n" alone) names no folder and is left alone.
constexpr char kRunMarkPrefix[] = "travek run folder ";
constexpr size_t kRunMarkBytes = sizeof kRunMarkPrefix - 1 + 16 + 1 + 32 + 1 + 16 + 2;
// How often a parent whose child has ended looks whether later instances have.
constexpr DWORD kInstancePollMs = 50;

// "<directory>.travek-run" into path; false when it does not fit.
bool build_run_mark_path(wchar_t *path, size_t capacity, const wchar_t *directory);

// The mark's line for a folder of that identity, kRunMarkBytes into text.
void write_run_mark_text(const FolderIdentity &identity, char *text);
// The identity that a mark's bytes name; false unless they are exactly the
// line write_run_mark_text makes for it. Reads at most bytes.
bool read_run_mark_text(const char *text, size_t bytes, FolderIdentity *identity);

// Parent, right after create_target_directory: makes and holds the mark of
// unpack_directory, naming the identity the directory has by its own handle;
// from then on the undo steps (base/undo_steps) remove the directory, then
// release the mark. A mark that cannot be made ends the run with its line and
// exit code 2, and the undo steps take the directory with them.
void create_run_mark();

// What stood under a fresh run's name before it is made.
enum class ReusedRunName : unsigned char {
  kFree,           // nothing, or a dead run's folder and mark, or a stale mark alone: all gone now
  kInUse,          // a mark that a run still holds
  kForeignFolder,  // a folder or file there that no dead run's mark is bound to
  kForeignMark,    // a mark alone that is not a plain file holding the line a launcher writes
  kStuck,          // a dead run's folder that this attempt could not remove
};

// Parent of a fresh run, before its directory is made: a dead run's folder
// under the name (its mark unheld and bound to it) is removed with its mark,
// once, synchronously; a stale mark alone (unheld, a launcher's line) is
// deleted; anything else is left as it is.
ReusedRunName clear_reused_run_name(const wchar_t *directory);

enum class RunMarkHold : unsigned char {
  kHeld,    // held until the process ends
  kEnding,  // the parent holds it alone: it is removing the folder
  kNone,    // no mark bound to the directory: the run made none, it is gone,
            // or what is there names another folder, an old mark or none
};

// A child instance: holds the mark of directory until the process ends,
// when it is a plain file where its path says (no link, one name) whose line
// names the identity the directory has.
RunMarkHold hold_run_mark(const wchar_t *directory);

// Parent, once its child has ended: returns when no other instance holds
// the mark any more (at once when there is none), holding it alone.
void wait_for_other_instances();

// A dead run's mark at path, opened for this process alone when no instance
// holds it, it is a plain file by its own handle (no reparse point, one
// link) found where its path says, and it holds a launcher's line; identity
// is then the folder it names. INVALID_HANDLE_VALUE otherwise.
HANDLE take_dead_run_mark(const wchar_t *path, FolderIdentity *identity);
// Deletes a taken mark and closes it.
void delete_taken_run_mark(HANDLE mark);
