// Executable paths in one comparable form: the final path the file system
// reports, with its directory part in short form.
#pragma once

#include <stddef.h>

void resolve_final_path(wchar_t *path, size_t capacity);
void shorten_directory_part(wchar_t *path, size_t capacity);

// resolve_final_path, then shorten_directory_part.
void normalize_executable_path(wchar_t *path, size_t capacity);
