#include "interruption.h"

#include <csignal>

#include "pack_error.h"

namespace {
volatile std::sig_atomic_t interruption_signal = 0;

extern "C" void note_interruption(int signal_number) { interruption_signal = signal_number; }
}  // namespace

void install_interruption_handler() {
  struct sigaction action {};
  action.sa_handler = note_interruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns and the loop looks at the flag
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
}

void stop_if_interrupted() {
  if (interruption_signal != 0) throw PackError("interrupted; nothing was written");
}
