// The run identity: the values of the run-identity tokens of the shared table
// (format/directory_spec_rules.h), made once per run and handed from the
// parent instance to its child through each row's variable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/directory_spec_rules.h"
#include "include/travek/travek.h"

// {PID}'s variable also tells a child instance from a first start.
constexpr const char *kParentVariable =
    directory_spec_rules::token_of(directory_spec_rules::TokenId::kProcessId).variable;
// The names come from the header applications build against.
constexpr const char *kDirectoryVariable = TRAVEK_DIRECTORY_VARIABLE_A;
constexpr const char *kOriginalArgv0Variable = TRAVEK_ORIGINAL_ARGV0_VARIABLE_A;
// Between the launcher's own runs alone.
constexpr const char *kNestingDepthVariable = "TRAVEK_ONEFILE_DEPTH";
// The handles of the folder's release to the child (launcher/folder_release).
constexpr const char *kFolderReleaseVariable = "TRAVEK_ONEFILE_RELEASE";

constexpr size_t kRandomBytes = 8;
constexpr size_t kRandomTextUnits = 12;          // eleven characters and the NUL
constexpr size_t kRunIdentityValueUnits = 1024;  // room for any value made here

// Each fills value with a new value of its token.
void make_start_time(wchar_t (&value)[kRunIdentityValueUnits]);
void make_time_microseconds(wchar_t (&value)[kRunIdentityValueUnits]);
void make_random_text(wchar_t (&value)[kRunIdentityValueUnits]);

// Appends the value of a run-identity token to output (capacity units): the
// one its variable holds, else one made by make_value and stored there first.
void append_run_identity_value(const directory_spec_rules::Token &token,
                               void (*make_value)(wchar_t (&)[kRunIdentityValueUnits]), wchar_t *output,
                               size_t capacity);

// Appends {PID}'s value: the parent's id from the token's variable, else this
// process's own, which is not stored (only a parent instance writes it).
void append_process_id(const directory_spec_rules::Token &token, wchar_t *output, size_t capacity);

// True when every run-identity variable that is set holds a value of its
// token's shape (PID and TIME also within their range): only then can the
// values be a parent's. A value outside its alphabet counts as no identity.
bool inherited_identity_in_alphabet();
// value as a whole base-10 number of at most max, digits alone.
bool read_decimal_value(const wchar_t *value, uint64_t max, uint64_t *number);

void fill_random_bytes(uint8_t bytes[kRandomBytes]);
// The generator on a given seed; fill_random_bytes seeds it from the counter.
void fill_random_bytes_from_seed(uint32_t seed, uint8_t bytes[kRandomBytes]);
void encode_random_text(const uint8_t bytes[kRandomBytes], wchar_t text[kRandomTextUnits]);
