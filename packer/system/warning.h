// Warnings: one line each on standard error, "travek-pack: warning: ...";
// they are shown even with --quiet, which silences only the summaries.
#pragma once

#include <string>

void print_warning(const std::string& message);
// One of several errors that a failure then sums up: "travek-pack: error: ...".
void print_error_line(const std::string& message);
