// Signals on Linux: the handler only notes the request and wakes a watcher
// thread, which does the rest outside the signal's context.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "packer/system/interruption.h"

namespace {

int wake_watcher_fd = -1;  // the handler writes a byte here

extern "C" void note_interruption(int signal_number) {
  note_interruption_request(128 + signal_number);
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
