// Start-up: which role this process plays, and the target directory both
// instances agree on.
#pragma once

#include <stddef.h>

constexpr size_t kWorkBufferUnits = 32768;
constexpr size_t kProcessIdTextBytes = 128;

bool detect_parent_instance();
void prepare_parent_environment();
void resolve_target_directory();

// The entry routine's body after the arguments are taken; returns the exit code.
int run_launcher();
