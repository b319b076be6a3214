// What a failed main DLL load lacks: read from the import tables of the main
// DLL and of the DLLs in the target directory that it reaches, looked up as
// the loader looks for them (the importer's folder, the main DLL's folder, the
// target directory, then Windows).
#pragma once

#include <stddef.h>

// At most this many DLLs are read; each through a read-only mapped view whose
// every field is checked against the file's size before it is used.
constexpr size_t kImportWalkDllLimit = 64;
// Import names longer than this are no name the loader would find.
constexpr size_t kImportNameUnits = 256;

// One line on standard error after "Error, load DLL." for a load that failed
// with a module not found or a bad image: the first import that resolves
// nowhere, with the folder it was looked for in; or that the main DLL is
// missing or not a 64-bit DLL. Does not end the process.
void print_missing_import_line();
