// Start-up: which role this process plays, and the target directory both
// instances agree on.
#pragma once

#include <stddef.h>

constexpr size_t kWorkBufferUnits = 32768;
constexpr size_t kProcessIdTextBytes = 128;

// A parent hands its child the depth plus one; a process that would become
// the parent at this depth below parents of the same build ends instead.
constexpr long kNestingDepthLimit = 4;
constexpr const char *kNestingDepthMessage = "Error, the launcher was started by its own runs too many times in a row.";

// How this process knows its parent instance, if it has one.
enum class ParentRelation : unsigned char {
  kNone,             // a parent instance
  kCreatedByParent,  // created by the process that TRAVEK_ONEFILE_PARENT names
  kNestedStart,      // started by another process while that parent runs this executable
};

ParentRelation find_parent_relation();
bool detect_parent_instance();
void prepare_parent_environment();
void resolve_target_directory();

// The entry routine's body after the arguments are taken; returns the exit code.
int run_launcher();
