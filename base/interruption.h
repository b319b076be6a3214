// How a console control event and the main thread agree on an interruption.
// The event marks the run interrupted under the interruption lock; every step
// of the main thread that starts something the clean-up must undo (making a
// directory, writing the marker, placing a kept directory, starting the
// child) runs under the same lock, so it either comes first and is found by
// the clean-up, or never happens.
#pragma once

#include <atomic>

// Set by a console control event, under the interruption lock: from then on
// the main thread makes no directory, writes no further chunk and starts no
// child, so that the clean-up's removal is final.
extern std::atomic<bool> run_interrupted;

// True while the main thread writes into a directory the clean-up would
// remove; the clean-up waits for it to fall before it removes anything.
extern std::atomic<bool> main_thread_writing;

// The writer threads of the unpacking: how many hold an entry that they may
// still write into; each one stops between two chunks once the run is
// interrupted, and the clean-up waits for all of them as for the main thread.
// A writer counts itself in before it looks at run_interrupted, and the event
// marks the run before it looks at the count, so one always sees the other.
bool begin_writing_unless_interrupted();
void end_writing();

// The lock alone, for what it also guards (the running child's handle).
void lock_interruption();
void unlock_interruption();

// The main thread, before a step the clean-up must undo: takes the lock, or,
// once the run is interrupted, stops for good without taking it.
void lock_unless_interrupted();

// The console event's side: marks the run interrupted.
void interrupt_run();

// The main thread's end after an interruption: it stops for good, and the
// system's default handling of the event ends the process.
[[noreturn]] void wait_for_interrupted_end();

// The clean-up's side: returns once neither the main thread nor a writer
// thread writes any more.
void wait_for_writing_to_stop();
