// The run identity: {PID}, {TIME}, {TIME_US} and {RANDOM}, made once per run
// and handed from the parent instance to its child through the environment.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr const char *kParentVariable = "TRAVEK_ONEFILE_PARENT";
constexpr const char *kStartVariable = "TRAVEK_ONEFILE_START";
constexpr const char *kTimeMicrosecondsVariable = "TRAVEK_ONEFILE_TIME_US";
constexpr const char *kRandomVariable = "TRAVEK_ONEFILE_RANDOM";
constexpr const char *kDirectoryVariable = "TRAVEK_ONEFILE_DIRECTORY";
constexpr const char *kOriginalArgv0Variable = "TRAVEK_ORIGINAL_ARGV0";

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
