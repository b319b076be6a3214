#include "packer/system/interruption.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"

namespace {

constexpr char kInterruptedMessage[] = "interrupted; nothing was written";
// How long the normal error path has before the watcher steps in.
constexpr auto kGraceForCleanExit = std::chrono::milliseconds(100);

std::atomic<bool> interrupted{false};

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

// After the first interruption: gives the main thread its grace, then takes
// the lock for good, removes what is pending and ends the process.
[[noreturn]] void end_interrupted_pack() {
  std::this_thread::sleep_for(kGraceForCleanExit);
  pending().lock.lock();
  for (const auto& path : pending().paths) remove_quietly(path);
  // A progress bar may hold the terminal's line.
  std::fprintf(stderr, "%stravek-pack: %s\n", standard_error_is_terminal() ? "\n" : "", kInterruptedMessage);
  std::fflush(stderr);
  std::_Exit(1);
}

#ifdef _WIN32
// Windows runs this on a thread of its own, which serves as the watcher; the
// first event does the work, later ones are kept from ending the process.
BOOL WINAPI note_console_event(DWORD) {
  if (!interrupted.exchange(true)) end_interrupted_pack();
  return TRUE;
}
#else
int wake_watcher_fd = -1;  // the handler writes a byte here

extern "C" void note_interruption(int) {
  interrupted = true;
  char byte = 1;
  ssize_t ignored = write(wake_watcher_fd, &byte, 1);
  static_cast<void>(ignored);
}

void watch_for_interruption(int wake_fd) {
  char byte;
  while (read(wake_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  end_interrupted_pack();
}
#endif

}  // namespace

void install_interruption_handler() {
#ifdef _WIN32
  SetConsoleCtrlHandler(note_console_event, TRUE);
#else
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
#endif
}

bool interruption_requested() { return interrupted; }

void stop_if_interrupted() {
  if (interrupted) throw PackError(kInterruptedMessage);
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
