// The entry sequence: payload entries written below the target directory,
// and the directories their names need.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/attached_data.h"
#include "payload/entry_pipeline.h"

constexpr size_t kMainDllPathUnits = 4096;
constexpr size_t kDirectoryPathUnits = 4096;  // the local copies of the directory walk
// Entries of one directory mostly come together, so a few slots find nearly
// every known directory; memory stays the same however many folders the
// payload has.
constexpr size_t kKnownDirectorySlots = 8;

// The entry parser's state: the name being read, which it checks against the
// entry name rules, and the target path built from it.
struct EntryParser {
  wchar_t name[kEntryNameUnits];
  wchar_t target_path[kTargetPathUnits];
  // Parsing for a kept directory, whose marker no entry may take the place of.
  bool kept_directory;
};

// Where the parser takes the entry stream's bytes from.
struct EntrySource {
  // Makes the bytes before end readable; false when the stream cannot give
  // them (it is cut short or corrupt, or the run stops).
  bool (*reach)(void *owner, uint64_t end);
  uint8_t (*byte_at)(void *owner, uint64_t offset);
  // How many bytes the stream has given so far, asked for or not.
  uint64_t (*given)(void *owner);
  void *owner;
};

enum class EntryRead : uint8_t {
  kEntry,    // a name the rules take, or a size
  kEnd,      // the terminator, with nothing behind it
  kCorrupt,  // a name the rules refuse, or bytes behind the terminator
  kCut,      // the source could not give what the entry needs
};

// The name at *offset into parser.name, *units long without its NUL; *offset
// moves past what was read. Never ends the process: the caller reports.
EntryRead read_entry_name(EntryParser &parser, const EntrySource &source, uint64_t *offset, uint32_t *units);
// The size field at *offset (kEntry or kCut); *offset moves past it.
EntryRead read_entry_size(const EntrySource &source, uint64_t *offset, uint64_t *size);

// The main DLL's path, the first entry's target path: the child's
// record_main_dll_path (or the parent's unpacking) fills it; empty until then.
extern const wchar_t *const main_dll_path;

struct PackedFolders;

// Parent instance: every entry to the terminator, then close the reader.
void extract_entries();
// The same into a kept directory's fresh sibling, noting the folders that
// hold packed files, whose files its marker records.
void extract_kept_entries(PackedFolders &folders);
// Child instance: the first entry name and its target path as the main DLL path.
void record_main_dll_path();

// The undo step of the directory this run unpacks into (base/undo_steps.h),
// which a failure ending, a console event and the run's end all run: stops
// the writer threads, which close their files, and removes the directory,
// while it is still this run's to remove.
void remove_owned_unpack_directory();

// The run's directories known to exist: path is one of them now (in a free
// slot, or in place of the least recently used one).
void remember_known_directory(const wchar_t *path);
