// Warnings: one line each on standard error, "travek-pack: warning: ...";
// they are shown even with --quiet, which silences only the summaries.
#pragma once

#include <string>

void print_warning(const std::string& message);
