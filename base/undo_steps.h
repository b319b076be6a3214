// What a run has made that a failure or a console event must undo, as one
// stack of steps. The layer that made a thing pushes its step once it has made
// it (under the interruption lock, so that a console event either finds the
// step or finds nothing made), and pops it once it is no longer needed. The
// failure endings and the clean-up of a console event or of the run's end run
// the same stack; this floor only calls what the upper layers pushed.
#pragma once

#include <stddef.h>

// A run makes a handful of things to undo: the directory it unpacks into, its
// mark, the levels made above it.
constexpr size_t kUndoStepLimit = 8;

using UndoStep = void (*)();

// The newest step runs first. A full stack is a state a valid run never
// reaches: the process ends at once with the guard's exit code.
void push_undo_step(UndoStep step);

// Takes the newest push of step off the stack without running it; false when
// the stack holds none.
bool pop_undo_step(UndoStep step);

// Runs every step on the stack, newest first, each once, and leaves it empty.
// One thread runs them at a time: another that comes meanwhile waits until
// they are done and then finds none. A step that ends in a failure ending
// runs the stack again on its own thread: the steps below it run there.
void run_undo_steps();
