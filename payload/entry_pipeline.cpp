#include "payload/entry_pipeline.h"

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/system_calls.h"
#include "payload/attached_data_reader.h"

namespace {

// Every wait also looks at a console event this often, so that no thread
// sleeps through the stop of the run.
constexpr DWORD kWaitMs = 20;
// One decoder call fills at most this much, so that the writers see data soon.
constexpr size_t kDecodeStepBytes = 256u << 10;
// A writer writes what has arrived once it is this much (or the entry's
// rest), and at most this much in one call.
constexpr size_t kWriteMinimumBytes = 256u << 10;
constexpr size_t kWriteChunkLimitBytes = 4u << 20;
constexpr SIZE_T kWriterStackBytes = 64u << 10;
// The ring fills in segments, each from index 0: the decoder starts the next
// one where the rest of the ring cannot take what comes next (a whole block),
// and that rest stays unused. A stream offset lies in the latest segment that
// starts at or before it. Live bytes span at most two segments, so a slot is
// reused long after anyone looks at it; readers outside the lock find the
// slots of the segments they read through the count.
constexpr size_t kSegmentSlots = 8;

// The decoded entry stream between the decoder and the writers. A large
// payload is decoded block by block straight into a ring on the heap, which
// then also holds the decompressor's window; every block goes whole into
// free room. A small one goes through the static copy buffer.
struct DecoderRing {
  uint8_t small_bytes[kCopyBufferBytes];
  uint8_t *bytes;
  size_t capacity;
  bool block_decoding;
  size_t block_bytes_limit;
  std::atomic<uint64_t> segment_starts[kSegmentSlots];
  std::atomic<uint64_t> segment_count;
  size_t write_index;    // the decoder's own: where the next decoded byte goes
  uint64_t head;         // decoded bytes of the entry stream
  uint64_t parse_start;  // the start of the entry the main thread parses
};

// A small entry whose data has all been decoded, created and still open,
// which the finisher writes and closes.
struct FinishItem {
  PipelineEntry entry;
  HANDLE file;
};

struct WriterState {
  EntryPipeline *pipeline;
  bool busy;
  PipelineEntry entry;
  uint64_t consumed;  // ring bytes before this offset are no longer this writer's
  HANDLE thread;
  wchar_t path[kTargetPathUnits];  // the entry's target path, built from the name in the ring
};

// The one thread that writes and closes the small entries the writers created.
struct Finisher {
  CONDITION_VARIABLE wake;
  FinishItem queue[kFinishQueueLimit];
  size_t first;
  size_t count;
  bool busy;  // item is being written or closed
  FinishItem item;
  bool open;  // it takes items: started, and not gone for a console event
  bool end;   // every item is finished: it ends
  HANDLE thread;
};

// The writers below directory, the entries that wait for them, and the
// finisher they hand small files to.
struct Writers {
  const wchar_t *directory;
  // Given to every file before its close (zero: not at all); the other
  // times and the attributes are zero, which leaves them as they are.
  FILE_BASIC_INFO write_time;
  CONDITION_VARIABLE wake;
  PipelineEntry pending[kPendingEntryLimit];
  size_t pending_first;
  size_t pending_count;
  WriterState writer[kWriterThreads];
  int count;
  Finisher finisher;
  bool all_published;  // the terminator was read, or the parsing stopped
  bool stop_all;       // the failure clean-up runs: nothing starts any more
};

// The first failure in stream order so far.
struct FirstFailure {
  bool failed;
  StreamPosition position;
  FailureKind kind;
  uint32_t code;
  wchar_t path[kTargetPathUnits];
};

}  // namespace

// Everything is guarded by lock, apart from the ring bytes between the oldest
// owner and head, which no one writes while they are read. All zero is a
// pipeline not started (SRWLOCK_INIT and CONDITION_VARIABLE_INIT are zero).
struct EntryPipeline {
  SRWLOCK lock;
  CONDITION_VARIABLE decoder_wake;
  bool started;
  DecoderRing ring;
  Writers writers;
  FirstFailure failure;
};

namespace {

// The run's pipeline: its buffers are too large for a writer's stack, and the
// failure clean-up reaches it without a parameter.
constinit EntryPipeline run_pipeline{};

void lock(EntryPipeline &pipeline) { AcquireSRWLockExclusive(&pipeline.lock); }
void unlock(EntryPipeline &pipeline) { ReleaseSRWLockExclusive(&pipeline.lock); }
void wait_on(EntryPipeline &pipeline, CONDITION_VARIABLE *condition) {
  SleepConditionVariableSRW(condition, &pipeline.lock, kWaitMs, 0);
}

bool comes_before(const StreamPosition &a, const StreamPosition &b) {
  if (a.entry != b.entry) return a.entry < b.entry;
  if (a.stage != b.stage) return a.stage < b.stage;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.write < b.write;
}

// Under the lock.
bool stopping_at_locked(const EntryPipeline &pipeline, const StreamPosition &position) {
  return pipeline.writers.stop_all || (pipeline.failure.failed && !comes_before(position, pipeline.failure.position));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t segment_of(const DecoderRing &ring, uint64_t offset) {
  uint64_t count = ring.segment_count.load(std::memory_order_acquire);
  for (uint64_t k = count; k > 0 && count - k < kSegmentSlots; --k) {
    if (ring.segment_starts[(k - 1) % kSegmentSlots].load(std::memory_order_relaxed) <= offset) return k - 1;
  }
  silent_guard();  // no one still needs a byte that far back
}

uint64_t segment_start(const DecoderRing &ring, uint64_t segment) {
  return ring.segment_starts[segment % kSegmentSlots].load(std::memory_order_relaxed);
}

// The decoded bytes from offset on that lie together in the ring, up to end
// (at most what is decoded).
const uint8_t *ring_span(const DecoderRing &ring, uint64_t offset, uint64_t end, size_t *bytes) {
  uint64_t segment = segment_of(ring, offset);
  if (segment + 1 < ring.segment_count.load(std::memory_order_acquire)) {
    uint64_t next = segment_start(ring, segment + 1);
    if (next < end) end = next;
  }
  *bytes = static_cast<size_t>(end - offset);
  return ring.bytes + (offset - segment_start(ring, segment));
}

// The oldest ring byte that someone still needs, under the lock.
uint64_t ring_tail(const EntryPipeline &pipeline) {
  const Writers &writers = pipeline.writers;
  const Finisher &finisher = writers.finisher;
  uint64_t tail = pipeline.ring.parse_start;
  if (writers.pending_count > 0) tail = writers.pending[writers.pending_first].name_offset;
  for (int i = 0; i < writers.count; ++i) {
    if (writers.writer[i].busy && writers.writer[i].consumed < tail) tail = writers.writer[i].consumed;
  }
  for (size_t i = 0; i < finisher.count; ++i) {
    uint64_t at = finisher.queue[(finisher.first + i) % kFinishQueueLimit].entry.data_offset;
    if (at < tail) tail = at;
  }
  if (finisher.busy && finisher.item.entry.data_offset < tail) tail = finisher.item.entry.data_offset;
  // An entry may start beyond what is decoded (past a long entry's data).
  return tail < pipeline.ring.head ? tail : pipeline.ring.head;
}

// The main thread stops for good at a console event; it holds no file.
void stop_main_thread_if_interrupted(EntryPipeline &pipeline) {
  if (!run_interrupted.load()) return;
  unlock(pipeline);
  wait_for_interrupted_end();
}

// The writer of maker may make a directory where file's entry has its file.
bool may_make_level_at(const PipelineEntry &maker, const PipelineEntry &file) {
  if (maker.first_level_to_make >= maker.level_count) return false;
  if (maker.directory_wildcard || maker.level_count > kLevelKeyLimit) return true;
  if (file.leaf_wildcard || file.directory_wildcard) return true;
  for (uint32_t i = maker.first_level_to_make; i < maker.level_count; ++i) {
    if (maker.level_keys[i] == file.file_key) return true;
  }
  return false;
}

bool may_be_same_file(const PipelineEntry &a, const PipelineEntry &b) {
  // A level one entry's writer makes may be the other's file.
  if (may_make_level_at(a, b) || may_make_level_at(b, a)) return true;
  if (a.directory_wildcard || b.directory_wildcard) return true;
  if (a.directory_key == b.directory_key && (a.leaf_wildcard || b.leaf_wildcard)) return true;
  return a.file_key == b.file_key;
}

bool conflicts_in_flight(const Writers &writers, const PipelineEntry &keys) {
  for (size_t i = 0; i < writers.pending_count; ++i) {
    if (may_be_same_file(keys, writers.pending[(writers.pending_first + i) % kPendingEntryLimit])) return true;
  }
  for (int i = 0; i < writers.count; ++i) {
    if (writers.writer[i].busy && may_be_same_file(keys, writers.writer[i].entry)) return true;
  }
  const Finisher &finisher = writers.finisher;
  for (size_t i = 0; i < finisher.count; ++i) {
    if (may_be_same_file(keys, finisher.queue[(finisher.first + i) % kFinishQueueLimit].entry)) return true;
  }
  return finisher.busy && may_be_same_file(keys, finisher.item.entry);
}

// Under the lock: no writer is in an entry and no file waits to be finished.
bool writers_idle(const Writers &writers) {
  for (int i = 0; i < writers.count; ++i) {
    if (writers.writer[i].busy) return false;
  }
  return writers.finisher.count == 0 && !writers.finisher.busy;
}

// Writes [at, end) of the decoded stream to file; false with the position and
// error of a failed write.
bool write_decoded_range(const DecoderRing &ring, HANDLE file, const PipelineEntry &entry, uint64_t at, uint64_t end,
                         StreamPosition *failed_at, DWORD *error) {
  while (at < end) {
    size_t chunk = 0;
    const uint8_t *bytes = ring_span(ring, at, end, &chunk);
    if (chunk > kWriteChunkLimitBytes) chunk = kWriteChunkLimitBytes;
    DWORD written = 0;
    // A successful call counts as the whole chunk written.
    if (!system_calls.write_file(file, bytes, static_cast<DWORD>(chunk), &written, nullptr)) {
      *error = GetLastError();
      *failed_at = StreamPosition{entry.sequence, FailureStage::kData, at - entry.data_offset, 1};
      return false;
    }
    at += chunk;
  }
  return true;
}

// The directory is fresh, so a file is made new; only a name written before
// (a duplicate, of which the later entry wins) already exists. A new file
// spares the truncation that replacing costs on every create and close.
HANDLE open_entry_file(const wchar_t *path) {
  HANDLE file = system_calls.create_file(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  return system_calls.create_file(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
}

// The writer's end at a console event, between two chunks: its file is
// closed, and the clean-up may remove the directory once it has counted out.
[[noreturn]] void stop_writer_for_interruption(WriterState *writer, HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  lock(*writer->pipeline);
  writer->busy = false;
  unlock(*writer->pipeline);
  end_writing();
  ExitThread(0);
}

void build_writer_path(const EntryPipeline &pipeline, wchar_t *path, const PipelineEntry &entry) {
  path[0] = L'\0';
  append_wide_string(path, pipeline.writers.directory, kTargetPathUnits);
  append_wide_string(path, L"\\", kTargetPathUnits);
  size_t length = wcslen(path);
  // The main thread checked that the path fits before it published the entry.
  if (length + entry.name_units >= kTargetPathUnits) silent_guard();
  for (uint32_t i = 0; i < entry.name_units; ++i) {
    uint64_t at = entry.name_offset + 2 * static_cast<uint64_t>(i);
    path[length + i] = static_cast<wchar_t>(stream_byte(pipeline, at) | (stream_byte(pipeline, at + 1) << 8));
  }
  path[length + entry.name_units] = L'\0';
}

// Makes the levels of the writer's path from the level first on, from the
// top down; one that cannot be made shows when the file is opened.
void make_entry_levels(const Writers &writers, wchar_t *path, uint32_t first) {
  uint32_t level = 0;
  for (size_t i = wcslen(writers.directory) + 1; path[i] != L'\0'; ++i) {
    if (path[i] != L'\\') continue;
    if (level++ < first) continue;
    path[i] = L'\0';
    CreateDirectoryW(path, nullptr);
    path[i] = L'\\';
  }
}

// Wine holds one lock of the process across the requests that fetch a
// handle's descriptor and that close a handle: writers contending for it
// wait for each other's wake-ups. Only the creation runs in parallel, so the
// writers create the small files and one thread writes and closes them back
// to back. The item keeps its own count of writing for the removal's wait.
bool hand_to_finisher(EntryPipeline &pipeline, const PipelineEntry &entry, HANDLE file, uint64_t end) {
  if (entry.size > kFinishEntryBytes) return false;
  Finisher &finisher = pipeline.writers.finisher;
  lock(pipeline);
  bool taken = finisher.open && pipeline.ring.head >= end && finisher.count < kFinishQueueLimit &&
               begin_writing_unless_interrupted();
  if (taken) {
    finisher.queue[(finisher.first + finisher.count) % kFinishQueueLimit] = FinishItem{entry, file};
    ++finisher.count;
    WakeConditionVariable(&finisher.wake);
  }
  unlock(pipeline);
  return taken;
}

// A written file's close. A kept directory's files first get the run's
// last-write time: the system keeps a time set through the handle at the
// close, where it would otherwise set its own. A file whose time cannot be
// set shows as changed at the next start, which heals it.
void close_written_file(const Writers &writers, HANDLE file) {
  if (writers.write_time.LastWriteTime.QuadPart != 0) {
    FILE_BASIC_INFO times = writers.write_time;
    SetFileInformationByHandle(file, FileBasicInfo, &times, sizeof times);
  }
  CloseHandle(file);
}

// Creates, writes and closes the file of the writer's entry.
void write_claimed_entry(WriterState *writer) {
  EntryPipeline &pipeline = *writer->pipeline;
  const PipelineEntry entry = writer->entry;
  wchar_t *path = writer->path;
  build_writer_path(pipeline, path, entry);
  lock(pipeline);
  writer->consumed = entry.data_offset;  // the name is no longer needed
  bool stop = stopping_at_locked(pipeline, StreamPosition{entry.sequence, FailureStage::kCreate, 0, 0});
  WakeAllConditionVariable(&pipeline.decoder_wake);
  unlock(pipeline);
  if (stop) return;
  if (run_interrupted.load()) stop_writer_for_interruption(writer, INVALID_HANDLE_VALUE);

  if (entry.first_level_to_make < entry.level_count)
    make_entry_levels(pipeline.writers, path, entry.first_level_to_make);
  HANDLE file = open_entry_file(path);
  // An entry of a level that another writer makes may come first: it makes
  // the levels too.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && writers_make_directories(pipeline)) {
    make_entry_levels(pipeline.writers, path, 0);
    file = open_entry_file(path);
  }
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    record_failure(pipeline, StreamPosition{entry.sequence, FailureStage::kCreate, 0, 0}, FailureKind::kOpen, error,
                   path);
    return;
  }
  uint64_t at = entry.data_offset;
  uint64_t end = saturating_add(entry.data_offset, entry.size);
  if (hand_to_finisher(pipeline, entry, file, end)) return;
  DecoderRing &ring = pipeline.ring;
  while (at < end) {
    if (run_interrupted.load()) stop_writer_for_interruption(writer, file);
    StreamPosition here{entry.sequence, FailureStage::kData, at - entry.data_offset, 1};
    uint64_t wanted = end - at < kWriteMinimumBytes ? end - at : kWriteMinimumBytes;
    if (wanted > ring.capacity / 4) wanted = ring.capacity / 4;
    lock(pipeline);
    // Once a failure is known the decoder stops: what has arrived is written
    // without waiting for more.
    while (!stopping_at_locked(pipeline, here) &&
           (ring.head <= at || (ring.head - at < wanted && !pipeline.failure.failed))) {
      wait_on(pipeline, &pipeline.writers.wake);
      if (run_interrupted.load()) {
        unlock(pipeline);
        stop_writer_for_interruption(writer, file);
      }
    }
    bool stop = stopping_at_locked(pipeline, here);
    uint64_t available = ring.head > at ? ring.head - at : 0;
    unlock(pipeline);
    if (stop) {
      CloseHandle(file);
      return;
    }
    if (available > end - at) available = end - at;
    size_t chunk = 0;
    const uint8_t *bytes = ring_span(ring, at, at + available, &chunk);
    if (chunk > kWriteChunkLimitBytes) chunk = kWriteChunkLimitBytes;
    DWORD written = 0;
    // A successful call counts as the whole chunk written.
    if (!system_calls.write_file(file, bytes, static_cast<DWORD>(chunk), &written, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(file);
      record_failure(pipeline, here, FailureKind::kWrite, error, nullptr);
      return;
    }
    at += chunk;
    lock(pipeline);
    writer->consumed = at;
    WakeAllConditionVariable(&pipeline.decoder_wake);
    unlock(pipeline);
  }
  close_written_file(pipeline.writers, file);
}

// Takes the entries in stream order, one at a time, until there are no more
// or the run stops before the next one.
DWORD WINAPI run_writer(void *parameter) {
  WriterState *writer = static_cast<WriterState *>(parameter);
  EntryPipeline &pipeline = *writer->pipeline;
  Writers &writers = pipeline.writers;
  lock(pipeline);
  for (;;) {
    if (writers.stop_all) break;
    if (writers.pending_count > 0) {
      const PipelineEntry &next = writers.pending[writers.pending_first];
      if (!stopping_at_locked(pipeline, StreamPosition{next.sequence, FailureStage::kName, 0, 0})) {
        if (!begin_writing_unless_interrupted()) break;  // a console event: nothing more starts
        writer->entry = next;
        writer->consumed = next.name_offset;
        writer->busy = true;
        writers.pending_first = (writers.pending_first + 1) % kPendingEntryLimit;
        --writers.pending_count;
        WakeAllConditionVariable(&pipeline.decoder_wake);
        unlock(pipeline);
        write_claimed_entry(writer);
        lock(pipeline);
        writer->busy = false;
        end_writing();
        WakeAllConditionVariable(&pipeline.decoder_wake);
        continue;
      }
    } else if (writers.all_published) {
      break;
    }
    wait_on(pipeline, &writers.wake);
  }
  unlock(pipeline);
  return 0;
}

// The finisher's end at a console event: it closes every file it holds and
// counts each out, so that the removal may start.
[[noreturn]] void stop_finisher_for_interruption(EntryPipeline &pipeline, HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    end_writing();
  }
  Finisher &finisher = pipeline.writers.finisher;
  lock(pipeline);
  finisher.open = false;
  finisher.busy = false;
  while (finisher.count > 0) {
    CloseHandle(finisher.queue[finisher.first].file);
    finisher.first = (finisher.first + 1) % kFinishQueueLimit;
    --finisher.count;
    end_writing();
  }
  WakeAllConditionVariable(&pipeline.decoder_wake);
  unlock(pipeline);
  ExitThread(0);
}

// Writes and closes the handed files in the order they came; an entry at or
// past a known failure (or every entry, once the run stops) is only closed.
DWORD WINAPI run_finisher(void *parameter) {
  EntryPipeline &pipeline = *static_cast<EntryPipeline *>(parameter);
  Finisher &finisher = pipeline.writers.finisher;
  lock(pipeline);
  for (;;) {
    if (run_interrupted.load()) {
      unlock(pipeline);
      stop_finisher_for_interruption(pipeline, INVALID_HANDLE_VALUE);
    }
    if (finisher.count == 0) {
      if (finisher.end) break;
      wait_on(pipeline, &finisher.wake);
      continue;
    }
    finisher.item = finisher.queue[finisher.first];
    finisher.first = (finisher.first + 1) % kFinishQueueLimit;
    --finisher.count;
    finisher.busy = true;
    const PipelineEntry &entry = finisher.item.entry;
    bool stop = stopping_at_locked(pipeline, StreamPosition{entry.sequence, FailureStage::kData, 0, 1});
    unlock(pipeline);
    if (run_interrupted.load()) stop_finisher_for_interruption(pipeline, finisher.item.file);
    StreamPosition failed_at{};
    DWORD error = 0;
    bool written = stop || write_decoded_range(pipeline.ring, finisher.item.file, entry, entry.data_offset,
                                               entry.data_offset + entry.size, &failed_at, &error);
    close_written_file(pipeline.writers, finisher.item.file);
    if (!written) record_failure(pipeline, failed_at, FailureKind::kWrite, error, nullptr);
    end_writing();
    lock(pipeline);
    finisher.busy = false;
    WakeAllConditionVariable(&pipeline.decoder_wake);
  }
  unlock(pipeline);
  return 0;
}

// Under the lock: how many bytes the decoder may put at its place now, at
// least wanted of them together (0: it waits). A block needs room for all of
// it, so the decoder moves on to a new segment when the rest is too short.
size_t decoder_room(EntryPipeline &pipeline, size_t wanted, uint64_t *free_bytes) {
  DecoderRing &ring = pipeline.ring;
  // The decompressor's window needs no guard of its own: the ring holds it
  // and two blocks, and a block overwrites only bytes decoded about a ring's
  // length before it.
  uint64_t tail = ring_tail(pipeline);
  uint64_t tail_segment = segment_of(ring, tail);
  uint64_t place = (ring.segment_count.load() - 1) * ring.capacity + ring.write_index;
  uint64_t used = place - (tail_segment * ring.capacity + (tail - segment_start(ring, tail_segment)));
  *free_bytes = 0;
  if (ring.write_index == ring.capacity || (ring.block_decoding && ring.capacity - ring.write_index < wanted)) {
    uint64_t skipped = ring.capacity - ring.write_index;
    if (used + skipped + wanted > ring.capacity) return 0;
    uint64_t count = ring.segment_count.load();
    ring.segment_starts[count % kSegmentSlots].store(ring.head, std::memory_order_relaxed);
    ring.segment_count.store(count + 1, std::memory_order_release);
    ring.write_index = 0;
    used += skipped;
  }
  *free_bytes = ring.capacity - used;
  size_t room = ring.capacity - ring.write_index;
  if (room > ring.capacity - used) room = static_cast<size_t>(ring.capacity - used);
  return room >= wanted ? room : 0;
}

// A large payload's ring: the decompressor's window, room for blocks, and as
// much again as the entry stream or the ring limit for the writers to lag by.
// Without it (or for a frame it cannot take) the small ring still unpacks
// everything, through the decompressor's own window.
void allocate_block_ring(DecoderRing &ring, bool size_known, uint64_t content_bytes) {
  size_t block = 0;
  size_t least = 0;
  if (!attached_data_round_buffer_needs(&block, &least)) return;
  size_t lag = kRingBytesLimit;
  if (size_known && content_bytes < lag) lag = static_cast<size_t>(content_bytes);
  if (least > SIZE_MAX - lag) return;
  void *memory = system_calls.allocate(least + lag);
  if (memory == nullptr) return;
  ring.bytes = static_cast<uint8_t *>(memory);
  ring.capacity = least + lag;
  ring.block_decoding = true;
  ring.block_bytes_limit = block;
}

bool start_writer(EntryPipeline &pipeline, int index) {
  WriterState &writer = pipeline.writers.writer[index];
  writer.pipeline = &pipeline;
  HANDLE thread =
      CreateThread(nullptr, kWriterStackBytes, run_writer, &writer, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  writer.thread = thread;
  return true;
}

}  // namespace

EntryPipeline &start_entry_pipeline(const wchar_t *directory, bool size_known, uint64_t content_bytes,
                                    uint64_t write_ticks) {
  // A fresh pipeline: nothing of an earlier run's carries over.
  EntryPipeline &pipeline = *::new (static_cast<void *>(&run_pipeline)) EntryPipeline{};
  DecoderRing &ring = pipeline.ring;
  Writers &writers = pipeline.writers;
  writers.directory = directory;
  writers.write_time.LastWriteTime.QuadPart = static_cast<LONGLONG>(write_ticks);
  ring.bytes = ring.small_bytes;
  ring.capacity = sizeof ring.small_bytes;
  int wanted_writers = 1;
  ring.segment_count.store(1);
  if (!size_known || content_bytes > kSmallPayloadBytes) {
    allocate_block_ring(ring, size_known, content_bytes);
    if (ring.block_decoding) wanted_writers = kWriterThreads;
  }
  pipeline.started = true;
  for (int i = 0; i < wanted_writers; ++i) {
    if (!start_writer(pipeline, i)) break;
    writers.count = i + 1;
  }
  if (writers.count == 0) fail_with_output_line(kMemoryMessage);
  // Without the finisher the writers finish their files themselves.
  if (writers.count > 1) {
    writers.finisher.thread =
        CreateThread(nullptr, kWriterStackBytes, run_finisher, &pipeline, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    writers.finisher.open = writers.finisher.thread != nullptr;
  }
  return pipeline;
}

bool writers_make_directories(const EntryPipeline &pipeline) { return pipeline.writers.count > 1; }

bool decode_stream_to(EntryPipeline &pipeline, uint64_t end) {
  DecoderRing &ring = pipeline.ring;
  while (ring.head < end) {
    lock(pipeline);
    size_t room = 0;
    for (;;) {
      stop_main_thread_if_interrupted(pipeline);
      if (pipeline.writers.stop_all || pipeline.failure.failed) {
        unlock(pipeline);
        return false;
      }
      // Decoding through the decompressor's window waits for an eighth of
      // the ring, so that its calls stay few.
      uint64_t free_bytes = 0;
      room = decoder_room(pipeline, ring.block_decoding ? ring.block_bytes_limit : 1, &free_bytes);
      if (room > 0 && (ring.block_decoding || free_bytes >= ring.capacity / 8)) break;
      wait_on(pipeline, &pipeline.decoder_wake);
    }
    unlock(pipeline);
    size_t produced = 0;
    if (ring.block_decoding) {
      if (!decode_attached_data_block_into(ring.bytes + ring.write_index, room, &produced)) return false;
    } else {
      if (room > kDecodeStepBytes) room = kDecodeStepBytes;
      if (!decode_attached_data_into(ring.bytes + ring.write_index, room, &produced)) return false;
    }
    if (produced == 0) continue;
    lock(pipeline);
    ring.write_index += produced;
    ring.head += produced;
    WakeAllConditionVariable(&pipeline.writers.wake);
    unlock(pipeline);
  }
  return true;
}

uint64_t decoded_stream_bytes(const EntryPipeline &pipeline) { return pipeline.ring.head; }

uint8_t stream_byte(const EntryPipeline &pipeline, uint64_t offset) {
  size_t bytes = 0;
  return *ring_span(pipeline.ring, offset, offset + 1, &bytes);
}

void set_parse_start(EntryPipeline &pipeline, uint64_t offset) {
  lock(pipeline);
  pipeline.ring.parse_start = offset;
  WakeAllConditionVariable(&pipeline.decoder_wake);
  unlock(pipeline);
}

void wait_for_conflicting_entries(EntryPipeline &pipeline, const PipelineEntry &keys) {
  if (!pipeline.started) return;
  lock(pipeline);
  while (!pipeline.writers.stop_all && !pipeline.failure.failed && conflicts_in_flight(pipeline.writers, keys)) {
    wait_on(pipeline, &pipeline.decoder_wake);
    stop_main_thread_if_interrupted(pipeline);
  }
  unlock(pipeline);
}

void publish_entry(EntryPipeline &pipeline, const PipelineEntry &entry) {
  Writers &writers = pipeline.writers;
  lock(pipeline);
  while (writers.pending_count == kPendingEntryLimit && !writers.stop_all && !pipeline.failure.failed) {
    wait_on(pipeline, &pipeline.decoder_wake);
    stop_main_thread_if_interrupted(pipeline);
  }
  if (writers.pending_count < kPendingEntryLimit) {
    writers.pending[(writers.pending_first + writers.pending_count) % kPendingEntryLimit] = entry;
    ++writers.pending_count;
    WakeConditionVariable(&writers.wake);
  }
  unlock(pipeline);
}

void compute_entry_keys(const wchar_t *name, size_t units, PipelineEntry *keys) {
  size_t leaf = 0;
  for (size_t i = 0; i < units; ++i) {
    if (name[i] == L'\\') leaf = i + 1;
  }
  // FNV-1a over the units folded to ASCII upper case: the system folds at
  // least that much, and anything beyond ASCII or a '~' (a possible short
  // name) is taken as a wildcard instead.
  uint64_t hash = 14695981039346656037ull;
  keys->directory_key = hash;
  keys->leaf_wildcard = false;
  keys->directory_wildcard = false;
  keys->level_count = 0;
  for (size_t i = 0; i < units; ++i) {
    wchar_t unit = name[i];
    if (unit == L'\\') {
      if (keys->level_count < kLevelKeyLimit) keys->level_keys[keys->level_count] = hash;
      ++keys->level_count;
    }
    if (unit >= L'a' && unit <= L'z') unit = static_cast<wchar_t>(unit - 32);
    bool wild = unit == L'~' || unit >= 0x80;
    if (i < leaf) {
      keys->directory_wildcard = keys->directory_wildcard || wild;
    } else {
      keys->leaf_wildcard = keys->leaf_wildcard || wild;
    }
    if (i + 1 == leaf) keys->directory_key = hash;
    hash = (hash ^ static_cast<uint64_t>(unit)) * 1099511628211ull;
  }
  keys->file_key = hash;
  keys->first_level_to_make = keys->level_count;
}

void record_failure(EntryPipeline &pipeline, const StreamPosition &position, FailureKind kind, uint32_t code,
                    const wchar_t *path) {
  FirstFailure &failure = pipeline.failure;
  lock(pipeline);
  if (!failure.failed || comes_before(position, failure.position)) {
    failure.failed = true;
    failure.position = position;
    failure.kind = kind;
    failure.code = code;
    failure.path[0] = L'\0';
    if (path != nullptr) append_wide_string(failure.path, path, kTargetPathUnits);
  }
  WakeAllConditionVariable(&pipeline.writers.wake);
  WakeAllConditionVariable(&pipeline.decoder_wake);
  unlock(pipeline);
}

bool stopping_at(EntryPipeline &pipeline, const StreamPosition &position) {
  lock(pipeline);
  bool stopping = stopping_at_locked(pipeline, position);
  unlock(pipeline);
  return stopping;
}

void finish_entry_pipeline(EntryPipeline &pipeline) {
  Writers &writers = pipeline.writers;
  lock(pipeline);
  writers.all_published = true;
  WakeAllConditionVariable(&writers.wake);
  for (;;) {
    bool busy = !writers_idle(writers);
    bool left = writers.pending_count > 0 &&
                !stopping_at_locked(pipeline, StreamPosition{writers.pending[writers.pending_first].sequence,
                                                             FailureStage::kName, 0, 0});
    if (!busy && !left) break;
    wait_on(pipeline, &pipeline.decoder_wake);
    stop_main_thread_if_interrupted(pipeline);
  }
  bool any_failure = pipeline.failure.failed;
  unlock(pipeline);
  if (any_failure) {
    const FirstFailure &failure = pipeline.failure;
    switch (failure.kind) {
      case FailureKind::kOpen:
        fail_file_open_for_writing(failure.path);
      case FailureKind::kWrite:
        fail_file_write(failure.code);
      case FailureKind::kGuard:
        silent_guard();
      case FailureKind::kDecode:
      case FailureKind::kNone:
        fail_with_output_line(kDecodeMessage);
    }
  }
  // Every entry is written: the writers have ended or are about to.
  Finisher &finisher = writers.finisher;
  if (finisher.thread != nullptr) {
    lock(pipeline);
    finisher.end = true;
    WakeAllConditionVariable(&finisher.wake);
    unlock(pipeline);
    WaitForSingleObject(finisher.thread, INFINITE);
    CloseHandle(finisher.thread);
  }
  for (int i = 0; i < writers.count; ++i) {
    WaitForSingleObject(writers.writer[i].thread, INFINITE);
    CloseHandle(writers.writer[i].thread);
  }
  if (pipeline.ring.block_decoding) free(pipeline.ring.bytes);
  // Not started any more: the failure clean-up finds nothing to stop, and
  // the next run starts from a fresh pipeline.
  ::new (static_cast<void *>(&pipeline)) EntryPipeline{};
}

void stop_entry_writers() {
  EntryPipeline &pipeline = run_pipeline;
  if (!pipeline.started) return;
  lock(pipeline);
  pipeline.writers.stop_all = true;
  WakeAllConditionVariable(&pipeline.writers.wake);
  WakeAllConditionVariable(&pipeline.writers.finisher.wake);
  while (!writers_idle(pipeline.writers)) wait_on(pipeline, &pipeline.decoder_wake);
  unlock(pipeline);
}

void fail_file_open_for_writing(const wchar_t *path) {
  fail_with_path_line("Error, failed to open '", path, "' for writing.");
}

void fail_file_write(uint32_t code) { fail_with_system_error("Error, couldn't unpack file to target path.", code); }
