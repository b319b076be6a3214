// Ctrl-C and termination requests end the packer through its normal error
// path, so that the temporary output is removed.
// Where that path is held up inside a long call (a compression job runs for
// seconds), a watcher removes it itself and ends the process: a pack stops
// within a second, leaving nothing behind.
#pragma once

#include <filesystem>

void install_interruption_handler();
// Throws PackError once an interruption has been asked for.
void stop_if_interrupted();
bool interruption_requested();
// The exit code of an interrupted pack, as shells give it: 128 and the
// signal's number (130 for Ctrl+C).
int interruption_exit_code();

// run_packer() calls this before it reports a failure, so that the line is
// written once: by run_packer, or by the watcher, whichever comes first.
void claim_interruption_report();

// For the system's own handler (interruption_posix.cpp, interruption_windows.cpp):
// notes a request and the exit code it ends with, safe inside a signal
// handler; true for the first one.
bool note_interruption_request(int exit_code) noexcept;
// After the first request: gives the main thread its grace, then removes what
// is pending, reports the interruption and ends the process.
[[noreturn]] void end_interrupted_pack();

// A file (or, as a tree, a folder with all it holds) that the watcher deletes
// (remove_quietly, remove_tree_quietly) if it ends the process while the path
// is held: the owner's own clean-up did not get to run.
class RemovedWhenInterrupted {
 public:
  RemovedWhenInterrupted() = default;
  explicit RemovedWhenInterrupted(std::filesystem::path path, bool tree = false);
  ~RemovedWhenInterrupted();
  RemovedWhenInterrupted(const RemovedWhenInterrupted&) = delete;
  RemovedWhenInterrupted& operator=(const RemovedWhenInterrupted&) = delete;
  // The path is the owner's again (committed or removed by it).
  void release();

 private:
  std::filesystem::path path_;
};
