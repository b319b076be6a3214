// Directory specs: UTF-16 templates with {NAME} tokens expanded at run time.
// The target directory's spec is the launcher constant
// travek_target_directory_spec (image/product.h).
#pragma once

#include <stddef.h>

constexpr const wchar_t *kHomeDirectorySpec = L"{HOME}";

// True with the whole expansion in buffer; false when the spec cannot be
// expanded (unknown or overlong token name, failed folder query, no room for
// a literal). A token value that overflows, a missing argv[0] and a malformed
// inherited process id end the process.
bool expand_directory_spec(wchar_t *buffer, const wchar_t *spec, size_t capacity);
