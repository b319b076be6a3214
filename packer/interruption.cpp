#include "interruption.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

#include "pack_error.h"

namespace {

std::atomic<bool> interrupted{false};

#ifdef _WIN32
// Runs on a thread of its own; returning TRUE keeps the process alive until
// the packer has removed its temporary output on the normal error path.
BOOL WINAPI note_console_event(DWORD) {
  interrupted = true;
  return TRUE;
}
#else
extern "C" void note_interruption(int) { interrupted = true; }
#endif

}  // namespace

void install_interruption_handler() {
#ifdef _WIN32
  SetConsoleCtrlHandler(note_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = note_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns and the loop looks at the flag
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
#endif
}

void stop_if_interrupted() {
  if (interrupted) throw PackError("interrupted; nothing was written");
}
