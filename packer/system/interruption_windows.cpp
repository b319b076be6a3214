// Console events on Windows.
#include <windows.h>

#include "packer/system/interruption.h"

namespace {

// Windows runs this on a thread of its own, which serves as the watcher; the
// first event does the work, later ones are kept from ending the process.
// Every event ends it as Ctrl+C does in a shell, with 130.
BOOL WINAPI note_console_event(DWORD) {
  if (note_interruption_request(130)) end_interrupted_pack();
  return TRUE;
}

}  // namespace

void install_interruption_handler() { SetConsoleCtrlHandler(note_console_event, TRUE); }
