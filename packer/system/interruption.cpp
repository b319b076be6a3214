#include "packer/system/interruption.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"

namespace {

constexpr char kInterruptedMessage[] = "interrupted; nothing was written";
// How long the normal error path has before the watcher steps in.
constexpr auto kGraceForCleanExit = std::chrono::milliseconds(100);

std::atomic<bool> interrupted{false};
std::atomic<int> interrupted_exit_code{130};

// Shared by the main thread and the watcher; never destroyed, since the
// watcher may still wait on it while the process exits.
struct PendingRemovals {
  std::mutex lock;
  std::map<std::filesystem::path, bool> paths;  // true: a folder with all it holds
};
PendingRemovals& pending() {
  static PendingRemovals* removals = new PendingRemovals;
  return *removals;
}

}  // namespace

[[noreturn]] void end_interrupted_pack() {
  std::this_thread::sleep_for(kGraceForCleanExit);
  pending().lock.lock();
  for (const auto& [path, tree] : pending().paths) tree ? remove_tree_quietly(path) : remove_quietly(path);
  // A progress bar may hold the terminal's line.
  std::fprintf(stderr, "%stravek-pack: %s\n", standard_error_is_terminal() ? "\n" : "", kInterruptedMessage);
  std::fflush(stderr);
  std::_Exit(interruption_exit_code());
}

bool note_interruption_request(int exit_code) noexcept {
  if (interrupted.exchange(true)) return false;
  interrupted_exit_code = exit_code;
  return true;
}

int interruption_exit_code() { return interrupted_exit_code; }

bool interruption_requested() { return interrupted; }

void stop_if_interrupted() {
  if (interrupted) throw PackError(kInterruptedMessage);
}

void claim_interruption_report() {
  // Held until the process ends: the watcher, if it comes, waits here.
  if (interruption_requested()) pending().lock.lock();
}

RemovedWhenInterrupted::RemovedWhenInterrupted(std::filesystem::path path, bool tree) : path_(std::move(path)) {
  std::lock_guard guard(pending().lock);
  pending().paths.emplace(path_, tree);
}

RemovedWhenInterrupted::~RemovedWhenInterrupted() { release(); }

void RemovedWhenInterrupted::release() {
  if (path_.empty()) return;
  std::lock_guard guard(pending().lock);
  pending().paths.erase(path_);
  path_.clear();
}
