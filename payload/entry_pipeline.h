// The pipelined unpacking: the main thread decodes the entry stream into a
// bounded ring and parses it in place; writer threads take whole entries in
// stream order and create, write and close their files straight from the
// ring, or hand a small one, created, to the finisher to write and close.
// Only the main thread decodes, parses, checks names and decides which
// directories are made, in stream order; for a large payload the writer that
// takes an entry makes the levels it was given. A writer or the finisher
// touches nothing but its own entries' files and levels.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An entry's full path below the unpack directory, with its NUL.
constexpr size_t kTargetPathUnits = 4096;
// The ring of a small payload, which also bounds the serial unpack's copies.
constexpr size_t kCopyBufferBytes = 32768;

// The ring: the decoded entry stream between the decoder and the writers. A
// large payload is decoded block by block straight into it, so it also holds
// the decompressor's window and two blocks, and the writers may lag behind
// the decoder by up to this much more. Decoding a 176 MB stream alone under
// Wine 8, 15 runs each: 178-263 ms so, 250-325 ms through the decompressor's
// own window, which it then copies out.
constexpr size_t kRingBytesLimit = 8u << 20;
// A payload whose entry stream is at most this long unpacks through the
// static 32 KiB copy buffer and one writer, allocating no more than the
// serial unpack did.
constexpr uint64_t kSmallPayloadBytes = 1u << 20;
// Writer threads for a larger payload. Start (parent creation to run_code)
// under Wine 8 in ms, medians of 8 rotated A/B runs; "2->N": writers added
// while many small entries wait, up to N:
//   7,000 files of 1-16 KiB:  2: 2057, 3: 2128, 2->4: 2258, 2->8: 2339
//   707 files, 176 MB:        2: 666, 2->8: 700
// Wine holds one lock of the process across the requests that fetch a
// handle's descriptor and that close a handle, so of a file's three server
// requests only its creation overlaps: more writers contend for that lock.
// With the writers making the directory levels, 707 files: 2: 395, 3: 481
// (medians of 10 rotated runs).
constexpr int kWriterThreads = 2;
// Entries parsed and waiting for a writer, at most.
constexpr size_t kPendingEntryLimit = 64;
// An entry of at most this much data, decoded whole by the time its file is
// created, is written and closed by the finisher; files so handed and not yet
// finished, at most. A writer that finds the queue full finishes its file
// itself, so closes still overlap where closing is slow (a scanner on
// Windows). Start in ms, medians of rotated A/B runs, without -> with it:
//   7,000 files of 1-16 KiB:  1617 -> 1528 (12 runs, paired ratio 0.949)
//   707 files, 176 MB:        666 -> 636 (8 runs, paired ratio 0.942)
constexpr uint64_t kFinishEntryBytes = 64u << 10;
constexpr size_t kFinishQueueLimit = 64;

// Where a failure happened in stream order: which entry, then how far into it
// (its name and size, its file's creation, the decoding or the writing of its
// data at an offset). The first failure in this order is the one reported.
enum class FailureStage : uint8_t { kName, kCreate, kData };
struct StreamPosition {
  uint64_t entry;
  FailureStage stage;
  uint64_t offset;  // into the entry's data, for kData
  uint8_t write;    // 1: the write of the data at offset, after its decoding
};

enum class FailureKind : uint8_t { kNone, kDecode, kGuard, kOpen, kWrite };

// Directory levels of a name whose keys an entry keeps; a deeper name is
// taken as possibly any directory.
constexpr size_t kLevelKeyLimit = 8;

// What the main thread parsed of one entry, for the writer that takes it.
struct PipelineEntry {
  uint64_t sequence;     // 0 for the first entry
  uint64_t name_offset;  // stream offset of the name's first unit
  uint32_t name_units;   // without the terminating unit
  uint64_t data_offset;
  uint64_t size;
  // Names that may be one file (the same name up to ASCII case, or a short
  // name or a case the system folds beyond ASCII) share a key or a wildcard.
  uint64_t file_key;
  uint64_t directory_key;
  bool leaf_wildcard;       // the last level may name any file of its directory
  bool directory_wildcard;  // the directory levels may name any directory
  // The key of each directory level (of the name up to its backslash).
  uint64_t level_keys[kLevelKeyLimit];
  uint32_t level_count;
  // The levels from this one on are made by the writer before it creates
  // the file (level_count: none).
  uint32_t first_level_to_make;
};

// The pipeline of one unpacking: the decoder and its ring, the writers and
// the finisher, and the first failure; the run keeps one, which the failure
// clean-up reaches without a parameter.
struct EntryPipeline;

// A fresh pipeline: allocates the ring for an entry stream of content_bytes
// (unknown: false) and starts the writers, which write below directory (kept
// until the end). With write_ticks (0: none) every file gets that last-write
// time through its handle before it is closed: a time set so is the one the
// file keeps when it is closed, and the one a later listing shows.
EntryPipeline &start_entry_pipeline(const wchar_t *directory, bool size_known, uint64_t content_bytes,
                                    uint64_t write_ticks = 0);
// True when the writers make the directory levels below the unpack directory
// (a large payload): the main thread then only decides which levels each
// entry's writer makes, and makes none of them itself.
bool writers_make_directories(const EntryPipeline &pipeline);

// The main thread's side. Decoded bytes stay in the ring from the entry being
// parsed on; decoding waits for the writers to free room.
// Decodes until the stream holds end bytes; false on a decode failure (or
// when the run is stopping), which the caller records.
bool decode_stream_to(EntryPipeline &pipeline, uint64_t end);
uint64_t decoded_stream_bytes(const EntryPipeline &pipeline);
uint8_t stream_byte(const EntryPipeline &pipeline, uint64_t offset);
// The entry being parsed starts here: nothing before it is the parser's.
void set_parse_start(EntryPipeline &pipeline, uint64_t offset);
// Waits until no entry in flight may be the file or directory of keys.
void wait_for_conflicting_entries(EntryPipeline &pipeline, const PipelineEntry &keys);
void publish_entry(EntryPipeline &pipeline, const PipelineEntry &entry);
// Keys of a name (relative to the unpack directory) of units.
void compute_entry_keys(const wchar_t *name, size_t units, PipelineEntry *keys);

// A failure the main thread met at position; kept when it is the first so far.
void record_failure(EntryPipeline &pipeline, const StreamPosition &position, FailureKind kind, uint32_t code,
                    const wchar_t *path);
// True once a failure at or before position is known (or the run stops).
bool stopping_at(EntryPipeline &pipeline, const StreamPosition &position);

// After the last entry (or a failure): waits until every entry before the
// first failure is written, then either ends the pipeline and returns (no
// failure) or ends the run with the first failure's line through the usual
// failure endings.
void finish_entry_pipeline(EntryPipeline &pipeline);

// The two failures of writing an unpacked file, the entries' and a kept
// folder's marker's: the file cannot be opened, or a write fails with code.
[[noreturn]] void fail_file_open_for_writing(const wchar_t *path);
[[noreturn]] void fail_file_write(uint32_t code);

// The failure clean-up's first step: no writer of the run's pipeline starts
// anything more, and it returns once none is writing.
void stop_entry_writers();
