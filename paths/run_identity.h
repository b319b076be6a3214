// The run identity: {PID}, {TIME}, {TIME_US} and {RANDOM}, made once per run
// and handed from the parent instance to its child through the environment.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/travek/travek.h"

// The names come from the header applications build against.
constexpr const char *kParentVariable = TRAVEK_PARENT_VARIABLE_A;
constexpr const char *kStartVariable = TRAVEK_START_VARIABLE_A;
constexpr const char *kTimeMicrosecondsVariable = TRAVEK_TIME_US_VARIABLE_A;
constexpr const char *kRandomVariable = TRAVEK_RANDOM_VARIABLE_A;
constexpr const char *kDirectoryVariable = TRAVEK_DIRECTORY_VARIABLE_A;
constexpr const char *kOriginalArgv0Variable = TRAVEK_ORIGINAL_ARGV0_VARIABLE_A;
// Between the launcher's own runs alone.
constexpr const char *kNestingDepthVariable = "TRAVEK_ONEFILE_DEPTH";
// The handles of the folder's release to the child (launcher/folder_release).
constexpr const char *kFolderReleaseVariable = "TRAVEK_ONEFILE_RELEASE";

constexpr size_t kRandomBytes = 8;
constexpr size_t kRandomTextUnits = 12;  // eleven characters and the NUL

enum class RunIdentityToken { process_id, start_time, time_microseconds, random_text };

// Appends the token's value to output (capacity units), making and storing it
// in its variable first when it is not inherited.
void append_run_identity_value(RunIdentityToken token, wchar_t *output, size_t capacity);

void fill_random_bytes(uint8_t bytes[kRandomBytes]);
// The generator on a given seed; fill_random_bytes seeds it from the counter.
void fill_random_bytes_from_seed(uint32_t seed, uint8_t bytes[kRandomBytes]);
void encode_random_text(const uint8_t bytes[kRandomBytes], wchar_t text[kRandomTextUnits]);
