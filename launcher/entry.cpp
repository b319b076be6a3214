#include <stdlib.h>

#include "base/platform.h"
#include "base/run_state.h"
#include "launcher/role_selection.h"

// The GUI entry point; the arguments come from the run-time library instead
// of the four parameters.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  program_argument_count = __argc;
  program_arguments = __wargv;
  return run_launcher();
}
