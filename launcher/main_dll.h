// The child instance loads the main DLL and hands the run to its run_code.
#pragma once

#include "include/travek/travek.h"

// The export as applications declare it.
using RunCodeFunction = decltype(&run_code);

int start_main_dll();
