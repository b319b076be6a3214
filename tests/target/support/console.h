// A process run on a console of its own, and what that console then shows.
#pragma once

#include <string>
#include <vector>

struct ConsoleResult {
  unsigned long exit_code = 0;
  std::wstring text;  // the cells up to the cursor's row, without the last blanks
};

// Runs the command line with the console's handles as its standard handles,
// on a new console without a window, and reads the console's cells back.
ConsoleResult run_on_console(const std::wstring &application, const std::wstring &command_line,
                             const std::vector<std::wstring> &extra_environment = {});
