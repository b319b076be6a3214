// A kept target directory: its spec holds no token that is new in every run,
// so every start names the same folder. The first start unpacks into a fresh
// sibling, marks it with the attached data's digest and renames it into
// place; later starts whose digest matches run from it at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "base/platform.h"
#include "base/run_state.h"
#include "format/directory_spec_rules.h"
#include "image/product.h"
#include "paths/folder_identity.h"
#include "payload/extraction.h"
#include "payload/packed_folders.h"

// Written last into a complete kept directory: the attached data's digest
// in lower-case hexadecimal, then the relative name, size and last-write time
// of every unpacked file, which a warm start checks with one listing per folder.
constexpr const wchar_t *kIdentityMarkerName = L"" TRAVEK_IDENTITY_MARKER_NAME;
constexpr size_t kIdentityMarkerBytes = 2 * kAttachedDataDigestBytes;
// The file list that follows the digest in the marker, little-endian:
//   per folder that holds packed files: u16 units, its path below the kept
//   directory (UTF-16, no NUL; none for the directory itself), then per file
//   u16 units (1 or more), its name, u64 size, u64 last-write time, and u16 0;
//   then u16 kFileListEnd.
constexpr uint16_t kFileListEnd = 0xFFFF;
// A kept directory is placed within this many renames, however many other
// starts race it.
constexpr int kPlacementAttempts = 3;

enum class KeptDirectoryState : uint8_t {
  kMissing,  // nothing at the target directory's path
  kCurrent,  // complete, with this launcher's digest
  kStale,    // complete, with another digest: another build under the same spec
  kDamaged,  // this launcher's digest, but a packed file changed or missing, or a marker that cannot be read
  kForeign,  // anything else: never written into, never removed
};

// The kept folder's record beside it, "<directory>.travek-identity" in its
// parent folder, written once the folder is in place: the digest in
// lower-case hexadecimal, then, little-endian, the folder's identity (u64
// volume serial, 16 bytes of file ID, u64 creation time) and the product
// name, company and directory spec of the build that made it, each as u16
// units and UTF-16. It proves the folder the launcher's when everything
// inside is gone, and names the product whose other builds may remove it.
constexpr size_t kFolderRecordBytesLimit = 8192;
struct FolderRecord {
  uint8_t bytes[kFolderRecordBytesLimit];
  size_t size;
};

enum class RecordedBuild : uint8_t {
  kUnreadable,    // no record of this layout
  kOtherProduct,  // another product name, company or directory spec
  kThisBuild,     // this build's digest
  kOtherBuild,    // this product under this spec, another digest
};

// What a record's bytes name; *identity gets the folder's identity of any
// readable record.
RecordedBuild judge_folder_record(const uint8_t *bytes, size_t size, FolderIdentity *identity);
// Reads the record at path when it is a plain file (never through a link);
// false otherwise.
bool read_folder_record(const wchar_t *path, FolderRecord &record);
// This build's record of the folder with identity, into record.
void compose_folder_record(const FolderIdentity &identity, FolderRecord &record);

// Looks at the target directory. A directory that is not the user's alone
// ends the run with its line and exit code 2. For kCurrent the directory and
// its marker stay open, without delete sharing, until the process ends, so
// that no other run renames it away or removes it while this run uses it.
KeptDirectoryState examine_kept_directory();

// "<directory>.travek-<pid>-<start time>.<kind>": a sibling of the target
// directory made by the run of that process id and start time (kind "new"
// while it is unpacked, "old" for a stale directory put aside).
void build_sibling_path(wchar_t *path, size_t capacity, const wchar_t *directory, DWORD process_id, uint64_t start_time,
                        const wchar_t *kind);
// The process id and start time of a sibling's name (without its folder),
// when it is one; leaf is the target directory's last level.
bool parse_sibling_name(const wchar_t *name, const wchar_t *leaf, DWORD *process_id, uint64_t *start_time);
// True while the process that made a sibling may still run.
bool sibling_run_alive(DWORD process_id, uint64_t start_time);
uint64_t process_start_time(HANDLE process);

// One folder's listing: its path (with room for the search's "\\*") and the
// entry found last. Each thread that lists folders has its own.
constexpr size_t kListingPathUnits = kTargetPathUnits + 2;
constexpr size_t kListingStaticSlots = 1024;
struct FolderListing {
  wchar_t path[kListingPathUnits];
  WIN32_FIND_DATAW entry;
  // FindExInfoBasic and large fetches are not there before Windows 7, whose
  // refusal switches to the standard form.
  bool basic_refused;
  // The records of the folder being checked by the hash of their names, for
  // a listing in another order than the record's (each the record's offset
  // in its group + 1; 0 is free): in the static room, or on the heap for a
  // larger folder, where the block stays for the next (null: none yet).
  uint32_t static_slots[kListingStaticSlots];
  uint32_t *heap_slots;
  size_t heap_slot_count;
};

// True when every packed file that the file list (the bytes after the
// marker's digest) names is in directory as it was recorded, checked with one
// listing per folder; false for any difference and for a list that cannot be
// read. Reads nothing outside [list, list + bytes).
bool packed_files_intact(FolderListing &listing, const wchar_t *directory, const uint8_t *list, size_t bytes);

// The kept folder's record, the marker writer's own: the folders and files
// the unpacking noted, and the marker going out through one buffer. Its owner
// keeps it where a fixed buffer may be (not on a stack).
constexpr size_t kMarkerBufferBytes = 65536;
struct KeptRecord {
  PackedFolders packed_folders;
  wchar_t marker_path[kTargetDirectoryUnits];
  uint8_t buffer[kMarkerBufferBytes];
  size_t buffered;
  HANDLE file;
  DWORD write_error;
};

// Writes directory's marker, the last file of a complete kept directory: the
// digest, then every file that record.packed_folders noted while unpacking. A marker that cannot be written ends the
// run with its line.
void write_identity_marker(KeptRecord &record, const wchar_t *directory);

// Child instance of a kept build: holds the marker open, as its parent does,
// so that another build never replaces the directory under the application.
// False when it cannot be held (no marker, or a run that writes it).
bool hold_kept_directory_marker();

// Removes the siblings of runs that no longer run, at most limit of them,
// each by one attempt and only while it is the folder that was checked;
// stop ends it between two entries.
void remove_leftover_siblings(const std::atomic<bool> *stop, int limit);

// True when path names a directory itself, never a link, junction or mount
// point; identity (may be null) gets the opened directory's.
bool is_plain_directory(const wchar_t *path, FolderIdentity *identity = nullptr);
// True while a run holds the marker inside directory.
bool kept_marker_held(const wchar_t *directory);

// Parent instance, after the reader is opened: refuses a directory that is
// not this launcher's, and leaves the rest to check_kept_directory_files,
// which runs while the child starts (for a directory with this build's
// digest, an elevated run's question whether the volume keeps labels too).
void prepare_kept_directory();

// After prepare_kept_directory: a directory with this build's
// digest has its packed files checked with one listing per folder. A missing,
// stale or damaged one (any difference) gets the payload unpacked into a
// fresh sibling, marked, and put in its place; or the run ends with its line.
void check_kept_directory_files();
