/*
 * Prints to standard error, adding prefix and newline, so callers pass the bare message.
 */
#include "packer/system/warning.h"

#include <cstdio>

void print_warning(const std::string& message) { std::fprintf(stderr, "travek-pack: warning: %s\n", message.c_str()); }

void print_error_line(const std::string& message) { std::fprintf(stderr, "travek-pack: error: %s\n", message.c_str()); }
