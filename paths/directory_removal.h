// Removal of a directory tree that the launcher made, bottom-up, through open
// handles: the root is opened once, as itself, and everything below it is
// opened relative to its level's open directory, listed and deleted through
// handles, never again by a path. It never enters a link, junction or mount
// point, and it deletes only what it finds below the directory it is given.
#pragma once

#include <atomic>
#include <stddef.h>

#include "paths/folder_identity.h"

// Long enough for any extended path the system can give.
constexpr size_t kRemovalPathUnits = 32768;
// Every level adds at least a backslash and one unit.
constexpr size_t kRemovalDepthLimit = kRemovalPathUnits / 2;
constexpr int kRemovalRetries = 20;
constexpr unsigned long kRemovalPauseMs = 100;

// directory must be a full path (a drive path, a UNC path or an extended
// one) below a root, naming a directory itself; anything else is left alone
// (a link there is removed as itself where the system can). One attempt
// removes what it can, so that a file held open delays only itself; while
// the directory remains, up to retries more follow, kRemovalPauseMs apart,
// on the same open root. Writes nothing and reports nothing. One removal runs
// at a time in a process. A removal given stop ends between two entries once
// stop is set, or once another removal waits for its turn, leaving the rest
// for another time. A removal given expected removes only a directory that
// has that identity. A name swapped while the walk runs costs at most the
// link swapped in, never what it names. Under Wine a second thread takes
// every other file of a long listing, for the time of the removal.
void remove_directory_tree(const wchar_t *directory, const std::atomic<bool> *stop = nullptr,
                           const FolderIdentity *expected = nullptr, int retries = kRemovalRetries);

// The extended form of a full path, or 0 when path is not a full path below
// a root or does not fit; otherwise the length without the NUL.
size_t build_extended_path(const wchar_t *path, wchar_t *extended, size_t capacity);
