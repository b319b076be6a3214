#include "interruption.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "pack_error.h"

namespace {

constexpr char kInterruptedMessage[] = "interrupted; nothing was written";
// How long the normal error path has before the watcher steps in.
constexpr auto kGraceForCleanExit = std::chrono::milliseconds(100);

volatile std::sig_atomic_t interruption_signal = 0;
int wake_watcher_fd = -1;  // the handler writes a byte here

// Shared by the main thread and the watcher; never destroyed, since the
// watcher may still wait on it while the process exits.
struct PendingRemovals {
  std::mutex lock;
  std::set<std::filesystem::path> paths;
};
PendingRemovals& pending() {
  static PendingRemovals* removals = new PendingRemovals;
  return *removals;
}

extern "C" void note_interruption(int signal_number) {
  interruption_signal = signal_number;
  char byte = 1;
  ssize_t ignored = write(wake_watcher_fd, &byte, 1);
  static_cast<void>(ignored);
}

// Waits for the first interruption, gives the main thread its grace, then
// takes the lock for good, removes what is pending and ends the process.
void watch_for_interruption(int wake_fd) {
  char byte;
  while (read(wake_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(kGraceForCleanExit);
  pending().lock.lock();
  std::error_code ignored;
  for (const auto& path : pending().paths) std::filesystem::remove_all(path, ignored);
  // A progress bar may hold the terminal's line.
  std::fprintf(stderr, "%stravek-pack: %s\n", isatty(STDERR_FILENO) ? "\n" : "", kInterruptedMessage);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

void install_interruption_handler() {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
    wake_watcher_fd = pipe_ends[1];
    std::thread(watch_for_interruption, pipe_ends[0]).detach();
  }
  struct sigaction action {};
  action.sa_handler = note_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns and the loop looks at the flag
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

bool interruption_requested() { return interruption_signal != 0; }

void stop_if_interrupted() {
  if (interruption_signal != 0) throw PackError(kInterruptedMessage);
}

void claim_interruption_report() {
  // Held until the process ends: the watcher, if it comes, waits here.
  if (interruption_requested()) pending().lock.lock();
}

RemovedWhenInterrupted::RemovedWhenInterrupted(std::filesystem::path path) : path_(std::move(path)) {
  std::lock_guard guard(pending().lock);
  pending().paths.insert(path_);
}

RemovedWhenInterrupted::~RemovedWhenInterrupted() { release(); }

void RemovedWhenInterrupted::release() {
  if (path_.empty()) return;
  std::lock_guard guard(pending().lock);
  pending().paths.erase(path_);
  path_.clear();
}
