#include "payload/entry_pipeline.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_reporting.h"
#include "base/interruption.h"
#include "base/platform.h"
#include "base/system_calls.h"
#include "payload/attached_data_reader.h"
#include "payload/extraction.h"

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

// A small entry whose data has all been decoded, created and still open,
// which the finisher writes and closes.
struct FinishItem {
  PipelineEntry entry;
  HANDLE file;
};

struct WriterState {
  bool busy;
  PipelineEntry entry;
  uint64_t consumed;  // ring bytes before this offset are no longer this writer's
  HANDLE thread;
};

// Everything below is guarded by pipeline_lock, apart from the ring bytes
// between the oldest owner and head, which no one writes while they are read.
SRWLOCK pipeline_lock = SRWLOCK_INIT;
CONDITION_VARIABLE writers_wake = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE decoder_wake = CONDITION_VARIABLE_INIT;

uint8_t small_ring[kCopyBufferBytes];
uint8_t *ring;
size_t ring_capacity;
// A large payload is decoded block by block straight into a ring on the
// heap, which then also holds the decompressor's window; every block goes
// whole into free room.
bool block_decoding;
size_t block_bytes_limit;
// The ring fills in segments, each from index 0: the decoder starts the next
// one where the rest of the ring cannot take what comes next (a whole block),
// and that rest stays unused. A stream offset lies in the latest segment that
// starts at or before it. Live bytes span at most two segments, so a slot is
// reused long after anyone looks at it; readers outside the lock find the
// slots of the segments they read through the count.
constexpr size_t kSegmentSlots = 8;
std::atomic<uint64_t> segment_starts[kSegmentSlots];
std::atomic<uint64_t> segment_count;
size_t write_index;  // the decoder's own: where the next decoded byte goes
bool pipeline_started;
const wchar_t *writers_directory;

uint64_t head;         // decoded bytes of the entry stream
uint64_t parse_start;  // the start of the entry the main thread parses
PipelineEntry pending[kPendingEntryLimit];
size_t pending_first;
size_t pending_count;
WriterState writers[kWriterThreads];
int writer_count;
// The finisher: the one thread that writes and closes the small entries the
// writers created.
CONDITION_VARIABLE finisher_wake = CONDITION_VARIABLE_INIT;
FinishItem finish_queue[kFinishQueueLimit];
size_t finish_first;
size_t finish_count;
bool finisher_busy;  // finisher_item is being written or closed
FinishItem finisher_item;
bool finisher_open;  // it takes items: started, and not gone for a console event
bool finisher_end;   // every item is finished: it ends
HANDLE finisher_thread;
bool all_published;  // the terminator was read, or the parsing stopped
bool stop_all;       // the failure clean-up runs: nothing starts any more

bool failed;
StreamPosition failure_position;
FailureKind failure_kind;
uint32_t failure_code;
wchar_t failure_path[kTargetPathUnits];

// Each writer's target path, built from the name in the ring.
wchar_t writer_paths[kWriterThreads][kTargetPathUnits];

void lock() { AcquireSRWLockExclusive(&pipeline_lock); }
void unlock() { ReleaseSRWLockExclusive(&pipeline_lock); }
void wait_on(CONDITION_VARIABLE *condition) { SleepConditionVariableSRW(condition, &pipeline_lock, kWaitMs, 0); }

bool comes_before(const StreamPosition &a, const StreamPosition &b) {
  if (a.entry != b.entry) return a.entry < b.entry;
  if (a.stage != b.stage) return a.stage < b.stage;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.write < b.write;
}

// Under the lock.
bool stopping_at_locked(const StreamPosition &position) {
  return stop_all || (failed && !comes_before(position, failure_position));
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t segment_of(uint64_t offset) {
  uint64_t count = segment_count.load(std::memory_order_acquire);
  for (uint64_t k = count; k > 0 && count - k < kSegmentSlots; --k) {
    if (segment_starts[(k - 1) % kSegmentSlots].load(std::memory_order_relaxed) <= offset) return k - 1;
  }
  silent_guard();  // no one still needs a byte that far back
}

uint64_t segment_start(uint64_t segment) {
  return segment_starts[segment % kSegmentSlots].load(std::memory_order_relaxed);
}

// The decoded bytes from offset on that lie together in the ring, up to end
// (at most what is decoded).
const uint8_t *ring_span(uint64_t offset, uint64_t end, size_t *bytes) {
  uint64_t segment = segment_of(offset);
  if (segment + 1 < segment_count.load(std::memory_order_acquire)) {
    uint64_t next = segment_start(segment + 1);
    if (next < end) end = next;
  }
  *bytes = static_cast<size_t>(end - offset);
  return ring + (offset - segment_start(segment));
}

// The oldest ring byte that someone still needs, under the lock.
uint64_t ring_tail() {
  uint64_t tail = parse_start;
  if (pending_count > 0) tail = pending[pending_first].name_offset;
  for (int i = 0; i < writer_count; ++i) {
    if (writers[i].busy && writers[i].consumed < tail) tail = writers[i].consumed;
  }
  for (size_t i = 0; i < finish_count; ++i) {
    uint64_t at = finish_queue[(finish_first + i) % kFinishQueueLimit].entry.data_offset;
    if (at < tail) tail = at;
  }
  if (finisher_busy && finisher_item.entry.data_offset < tail) tail = finisher_item.entry.data_offset;
  // An entry may start beyond what is decoded (past a long entry's data).
  return tail < head ? tail : head;
}

// The main thread stops for good at a console event; it holds no file.
void stop_main_thread_if_interrupted() {
  if (!run_interrupted.load()) return;
  unlock();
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

bool conflicts_in_flight(const PipelineEntry &keys) {
  for (size_t i = 0; i < pending_count; ++i) {
    if (may_be_same_file(keys, pending[(pending_first + i) % kPendingEntryLimit])) return true;
  }
  for (int i = 0; i < writer_count; ++i) {
    if (writers[i].busy && may_be_same_file(keys, writers[i].entry)) return true;
  }
  for (size_t i = 0; i < finish_count; ++i) {
    if (may_be_same_file(keys, finish_queue[(finish_first + i) % kFinishQueueLimit].entry)) return true;
  }
  return finisher_busy && may_be_same_file(keys, finisher_item.entry);
}

// Under the lock: no writer is in an entry and no file waits to be finished.
bool writers_idle() {
  for (int i = 0; i < writer_count; ++i) {
    if (writers[i].busy) return false;
  }
  return finish_count == 0 && !finisher_busy;
}

// Writes [at, end) of the decoded stream to file; false with the position and
// error of a failed write.
bool write_decoded_range(HANDLE file, const PipelineEntry &entry, uint64_t at, uint64_t end, StreamPosition *failed_at,
                         DWORD *error) {
  while (at < end) {
    size_t chunk = 0;
    const uint8_t *bytes = ring_span(at, end, &chunk);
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
  lock();
  writer->busy = false;
  unlock();
  end_writing();
  ExitThread(0);
}

void build_writer_path(wchar_t *path, const PipelineEntry &entry) {
  path[0] = L'\0';
  append_wide_string(path, writers_directory, kTargetPathUnits);
  append_wide_string(path, L"\\", kTargetPathUnits);
  size_t length = wcslen(path);
  // The main thread checked that the path fits before it published the entry.
  if (length + entry.name_units >= kTargetPathUnits) silent_guard();
  for (uint32_t i = 0; i < entry.name_units; ++i) {
    uint64_t at = entry.name_offset + 2 * static_cast<uint64_t>(i);
    path[length + i] = static_cast<wchar_t>(stream_byte(at) | (stream_byte(at + 1) << 8));
  }
  path[length + entry.name_units] = L'\0';
}

// Makes the levels of the writer's path from the level first on, from the
// top down; one that cannot be made shows when the file is opened.
void make_entry_levels(wchar_t *path, uint32_t first) {
  uint32_t level = 0;
  for (size_t i = wcslen(writers_directory) + 1; path[i] != L'\0'; ++i) {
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
bool hand_to_finisher(const PipelineEntry &entry, HANDLE file, uint64_t end) {
  if (entry.size > kFinishEntryBytes) return false;
  lock();
  bool taken = finisher_open && head >= end && finish_count < kFinishQueueLimit && begin_writing_unless_interrupted();
  if (taken) {
    finish_queue[(finish_first + finish_count) % kFinishQueueLimit] = FinishItem{entry, file};
    ++finish_count;
    WakeConditionVariable(&finisher_wake);
  }
  unlock();
  return taken;
}

// Creates, writes and closes the file of the writer's entry.
void write_claimed_entry(int index) {
  WriterState *writer = &writers[index];
  const PipelineEntry entry = writer->entry;
  wchar_t *path = writer_paths[index];
  build_writer_path(path, entry);
  lock();
  writer->consumed = entry.data_offset;  // the name is no longer needed
  bool stop = stopping_at_locked(StreamPosition{entry.sequence, FailureStage::kCreate, 0, 0});
  WakeAllConditionVariable(&decoder_wake);
  unlock();
  if (stop) return;
  if (run_interrupted.load()) stop_writer_for_interruption(writer, INVALID_HANDLE_VALUE);

  if (entry.first_level_to_make < entry.level_count) make_entry_levels(path, entry.first_level_to_make);
  HANDLE file = open_entry_file(path);
  // An entry of a level that another writer makes may come first: it makes
  // the levels too.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND && writers_make_directories()) {
    make_entry_levels(path, 0);
    file = open_entry_file(path);
  }
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    record_failure(StreamPosition{entry.sequence, FailureStage::kCreate, 0, 0}, FailureKind::kOpen, error, path);
    return;
  }
  uint64_t at = entry.data_offset;
  uint64_t end = saturating_add(entry.data_offset, entry.size);
  if (hand_to_finisher(entry, file, end)) return;
  while (at < end) {
    if (run_interrupted.load()) stop_writer_for_interruption(writer, file);
    StreamPosition here{entry.sequence, FailureStage::kData, at - entry.data_offset, 1};
    uint64_t wanted = end - at < kWriteMinimumBytes ? end - at : kWriteMinimumBytes;
    if (wanted > ring_capacity / 4) wanted = ring_capacity / 4;
    lock();
    // Once a failure is known the decoder stops: what has arrived is written
    // without waiting for more.
    while (!stopping_at_locked(here) && (head <= at || (head - at < wanted && !failed))) {
      wait_on(&writers_wake);
      if (run_interrupted.load()) {
        unlock();
        stop_writer_for_interruption(writer, file);
      }
    }
    bool stop = stopping_at_locked(here);
    uint64_t available = head > at ? head - at : 0;
    unlock();
    if (stop) {
      CloseHandle(file);
      return;
    }
    if (available > end - at) available = end - at;
    size_t chunk = 0;
    const uint8_t *bytes = ring_span(at, at + available, &chunk);
    if (chunk > kWriteChunkLimitBytes) chunk = kWriteChunkLimitBytes;
    DWORD written = 0;
    // A successful call counts as the whole chunk written.
    if (!system_calls.write_file(file, bytes, static_cast<DWORD>(chunk), &written, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(file);
      record_failure(here, FailureKind::kWrite, error, nullptr);
      return;
    }
    at += chunk;
    lock();
    writer->consumed = at;
    WakeAllConditionVariable(&decoder_wake);
    unlock();
  }
  CloseHandle(file);
}

// Takes the entries in stream order, one at a time, until there are no more
// or the run stops before the next one.
DWORD WINAPI run_writer(void *parameter) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(parameter));
  WriterState *writer = &writers[index];
  lock();
  for (;;) {
    if (stop_all) break;
    if (pending_count > 0) {
      const PipelineEntry &next = pending[pending_first];
      if (!stopping_at_locked(StreamPosition{next.sequence, FailureStage::kName, 0, 0})) {
        if (!begin_writing_unless_interrupted()) break;  // a console event: nothing more starts
        writer->entry = next;
        writer->consumed = next.name_offset;
        writer->busy = true;
        pending_first = (pending_first + 1) % kPendingEntryLimit;
        --pending_count;
        WakeAllConditionVariable(&decoder_wake);
        unlock();
        write_claimed_entry(index);
        lock();
        writer->busy = false;
        end_writing();
        WakeAllConditionVariable(&decoder_wake);
        continue;
      }
    } else if (all_published) {
      break;
    }
    wait_on(&writers_wake);
  }
  unlock();
  return 0;
}

// The finisher's end at a console event: it closes every file it holds and
// counts each out, so that the removal may start.
[[noreturn]] void stop_finisher_for_interruption(HANDLE file) {
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    end_writing();
  }
  lock();
  finisher_open = false;
  finisher_busy = false;
  while (finish_count > 0) {
    CloseHandle(finish_queue[finish_first].file);
    finish_first = (finish_first + 1) % kFinishQueueLimit;
    --finish_count;
    end_writing();
  }
  WakeAllConditionVariable(&decoder_wake);
  unlock();
  ExitThread(0);
}

// Writes and closes the handed files in the order they came; an entry at or
// past a known failure (or every entry, once the run stops) is only closed.
DWORD WINAPI run_finisher(void *) {
  lock();
  for (;;) {
    if (run_interrupted.load()) {
      unlock();
      stop_finisher_for_interruption(INVALID_HANDLE_VALUE);
    }
    if (finish_count == 0) {
      if (finisher_end) break;
      wait_on(&finisher_wake);
      continue;
    }
    finisher_item = finish_queue[finish_first];
    finish_first = (finish_first + 1) % kFinishQueueLimit;
    --finish_count;
    finisher_busy = true;
    const PipelineEntry &entry = finisher_item.entry;
    bool stop = stopping_at_locked(StreamPosition{entry.sequence, FailureStage::kData, 0, 1});
    unlock();
    if (run_interrupted.load()) stop_finisher_for_interruption(finisher_item.file);
    StreamPosition failed_at{};
    DWORD error = 0;
    bool written = stop || write_decoded_range(finisher_item.file, entry, entry.data_offset,
                                               entry.data_offset + entry.size, &failed_at, &error);
    CloseHandle(finisher_item.file);
    if (!written) record_failure(failed_at, FailureKind::kWrite, error, nullptr);
    end_writing();
    lock();
    finisher_busy = false;
    WakeAllConditionVariable(&decoder_wake);
  }
  unlock();
  return 0;
}

// Under the lock: how many bytes the decoder may put at its place now, at
// least wanted of them together (0: it waits). A block needs room for all of
// it, so the decoder moves on to a new segment when the rest is too short.
size_t decoder_room(size_t wanted, uint64_t *free_bytes) {
  // The decompressor's window needs no guard of its own: the ring holds it
  // and two blocks, and a block overwrites only bytes decoded about a ring's
  // length before it.
  uint64_t tail = ring_tail();
  uint64_t tail_segment = segment_of(tail);
  uint64_t place = (segment_count.load() - 1) * ring_capacity + write_index;
  uint64_t used = place - (tail_segment * ring_capacity + (tail - segment_start(tail_segment)));
  *free_bytes = 0;
  if (write_index == ring_capacity || (block_decoding && ring_capacity - write_index < wanted)) {
    uint64_t skipped = ring_capacity - write_index;
    if (used + skipped + wanted > ring_capacity) return 0;
    uint64_t count = segment_count.load();
    segment_starts[count % kSegmentSlots].store(head, std::memory_order_relaxed);
    segment_count.store(count + 1, std::memory_order_release);
    write_index = 0;
    used += skipped;
  }
  *free_bytes = ring_capacity - used;
  size_t room = ring_capacity - write_index;
  if (room > ring_capacity - used) room = static_cast<size_t>(ring_capacity - used);
  return room >= wanted ? room : 0;
}

// A large payload's ring: the decompressor's window, room for blocks, and as
// much again as the entry stream or the ring limit for the writers to lag by.
// Without it (or for a frame it cannot take) the small ring still unpacks
// everything, through the decompressor's own window.
void allocate_block_ring(bool size_known, uint64_t content_bytes) {
  size_t block = 0;
  size_t least = 0;
  if (!attached_data_round_buffer_needs(&block, &least)) return;
  size_t lag = kRingBytesLimit;
  if (size_known && content_bytes < lag) lag = static_cast<size_t>(content_bytes);
  if (least > SIZE_MAX - lag) return;
  void *memory = system_calls.allocate(least + lag);
  if (memory == nullptr) return;
  ring = static_cast<uint8_t *>(memory);
  ring_capacity = least + lag;
  block_decoding = true;
  block_bytes_limit = block;
}

bool start_writer(int index) {
  writers[index] = WriterState{};
  HANDLE thread = CreateThread(nullptr, kWriterStackBytes, run_writer, reinterpret_cast<void *>(intptr_t{index}),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  writers[index].thread = thread;
  return true;
}

}  // namespace

void start_entry_pipeline(const wchar_t *directory, bool size_known, uint64_t content_bytes) {
  writers_directory = directory;
  ring = small_ring;
  ring_capacity = sizeof small_ring;
  int wanted_writers = 1;
  segment_starts[0].store(0);
  segment_count.store(1);
  write_index = 0;
  if (!size_known || content_bytes > kSmallPayloadBytes) {
    allocate_block_ring(size_known, content_bytes);
    if (block_decoding) wanted_writers = kWriterThreads;
  }
  pipeline_started = true;
  for (int i = 0; i < wanted_writers; ++i) {
    if (!start_writer(i)) break;
    writer_count = i + 1;
  }
  if (writer_count == 0) fail_with_output_line(kMemoryMessage);
  // Without the finisher the writers finish their files themselves.
  if (writer_count > 1) {
    finisher_thread =
        CreateThread(nullptr, kWriterStackBytes, run_finisher, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    finisher_open = finisher_thread != nullptr;
  }
}

bool writers_make_directories() { return writer_count > 1; }

bool decode_stream_to(uint64_t end) {
  while (head < end) {
    lock();
    size_t room = 0;
    for (;;) {
      stop_main_thread_if_interrupted();
      if (stop_all || failed) {
        unlock();
        return false;
      }
      // Decoding through the decompressor's window waits for an eighth of
      // the ring, so that its calls stay few.
      uint64_t free_bytes = 0;
      room = decoder_room(block_decoding ? block_bytes_limit : 1, &free_bytes);
      if (room > 0 && (block_decoding || free_bytes >= ring_capacity / 8)) break;
      wait_on(&decoder_wake);
    }
    unlock();
    size_t produced = 0;
    if (block_decoding) {
      if (!decode_attached_data_block_into(ring + write_index, room, &produced)) return false;
    } else {
      if (room > kDecodeStepBytes) room = kDecodeStepBytes;
      if (!decode_attached_data_into(ring + write_index, room, &produced)) return false;
    }
    if (produced == 0) continue;
    lock();
    write_index += produced;
    head += produced;
    WakeAllConditionVariable(&writers_wake);
    unlock();
  }
  return true;
}

uint64_t decoded_stream_bytes() { return head; }

uint8_t stream_byte(uint64_t offset) {
  size_t bytes = 0;
  return *ring_span(offset, offset + 1, &bytes);
}

void set_parse_start(uint64_t offset) {
  lock();
  parse_start = offset;
  WakeAllConditionVariable(&decoder_wake);
  unlock();
}

void wait_for_conflicting_entries(const PipelineEntry &keys) {
  if (!pipeline_started) return;
  lock();
  while (!stop_all && !failed && conflicts_in_flight(keys)) {
    wait_on(&decoder_wake);
    stop_main_thread_if_interrupted();
  }
  unlock();
}

void publish_entry(const PipelineEntry &entry) {
  lock();
  while (pending_count == kPendingEntryLimit && !stop_all && !failed) {
    wait_on(&decoder_wake);
    stop_main_thread_if_interrupted();
  }
  if (pending_count < kPendingEntryLimit) {
    pending[(pending_first + pending_count) % kPendingEntryLimit] = entry;
    ++pending_count;
    WakeConditionVariable(&writers_wake);
  }
  unlock();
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

void record_failure(const StreamPosition &position, FailureKind kind, uint32_t code, const wchar_t *path) {
  lock();
  if (!failed || comes_before(position, failure_position)) {
    failed = true;
    failure_position = position;
    failure_kind = kind;
    failure_code = code;
    failure_path[0] = L'\0';
    if (path != nullptr) append_wide_string(failure_path, path, kTargetPathUnits);
  }
  WakeAllConditionVariable(&writers_wake);
  WakeAllConditionVariable(&decoder_wake);
  unlock();
}

bool stopping_at(const StreamPosition &position) {
  lock();
  bool stopping = stopping_at_locked(position);
  unlock();
  return stopping;
}

void finish_entry_pipeline() {
  lock();
  all_published = true;
  WakeAllConditionVariable(&writers_wake);
  for (;;) {
    bool busy = !writers_idle();
    bool left = pending_count > 0 &&
                !stopping_at_locked(StreamPosition{pending[pending_first].sequence, FailureStage::kName, 0, 0});
    if (!busy && !left) break;
    wait_on(&decoder_wake);
    stop_main_thread_if_interrupted();
  }
  bool any_failure = failed;
  unlock();
  if (any_failure) {
    switch (failure_kind) {
      case FailureKind::kOpen:
        fail_with_path_line("Error, failed to open '", failure_path, "' for writing.");
      case FailureKind::kWrite:
        fail_with_system_error("Error, couldn't unpack file to target path.", failure_code);
      case FailureKind::kGuard:
        silent_guard();
      case FailureKind::kDecode:
      case FailureKind::kNone:
        fail_with_output_line(kDecodeMessage);
    }
  }
  // Every entry is written: the writers have ended or are about to.
  if (finisher_thread != nullptr) {
    lock();
    finisher_end = true;
    WakeAllConditionVariable(&finisher_wake);
    unlock();
    WaitForSingleObject(finisher_thread, INFINITE);
    CloseHandle(finisher_thread);
    finisher_thread = nullptr;
    finisher_open = false;
    finisher_end = false;
  }
  for (int i = 0; i < writer_count; ++i) {
    WaitForSingleObject(writers[i].thread, INFINITE);
    CloseHandle(writers[i].thread);
    writers[i].thread = nullptr;
  }
  writer_count = 0;
  if (block_decoding) free(ring);
  ring = small_ring;
  ring_capacity = sizeof small_ring;
  block_decoding = false;
  pipeline_started = false;
}

void stop_entry_writers() {
  if (!pipeline_started) return;
  lock();
  stop_all = true;
  WakeAllConditionVariable(&writers_wake);
  WakeAllConditionVariable(&finisher_wake);
  while (!writers_idle()) wait_on(&decoder_wake);
  unlock();
}
