// Collection of the folders that earlier runs left beside this run's target
// directory: a folder is removed only when its mark (payload/run_mark.h) is
// one a launcher made and no instance of its run holds it any more. It runs
// in the parent, on a thread of its own, while the child runs.
#pragma once

#include "base/platform.h"

// At most this many folders per run; the rest wait for a later one.
constexpr int kCollectionFolderLimit = 16;

// Parent, once the child runs: starts the collection where the directory
// spec names every run's folder side by side; nothing otherwise. With
// application_started (may be null) the thread waits for that event before
// its first step, so that the child's start has the disk to itself.
void start_collection(HANDLE application_started);

// Parent, once the child has ended: the collection stops between two entries
// of the folder it is removing, and this returns when it has stopped. A
// console event stops it the same way. Each dead folder gets one attempt a
// run; one that cannot go yet is left for a later run.
void finish_collection();
