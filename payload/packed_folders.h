// The folders that hold packed files, as paths below the unpack directory,
// each once, in the order the entry stream first names them: a kept
// directory's marker lists these folders alone, and no listing has to find
// them.
#pragma once

#include <stddef.h>

// The folder part of an entry name: its units before the last backslash (0
// for a file at the top). Repeats are passed over.
void note_packed_folder(const wchar_t *relative, size_t units);

// The folder at *cursor (start at 0), which then moves on; false after the last.
bool next_packed_folder(size_t *cursor, const wchar_t **relative, size_t *units);

// Before another unpacking of the payload.
void forget_packed_folders();
