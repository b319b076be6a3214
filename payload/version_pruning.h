// The upkeep of a kept folder's parent folder, in the parent instance on a
// thread of its own while the child runs: the siblings that ended runs left
// (".new", ".old") go, and so do the kept folders of this product's other
// builds that no run uses, each proved by its record beside it
// (kept_directory.h). Nothing else is touched.
#pragma once

#include "base/platform.h"

// Earlier versions' folders removed per start, at most; the rest wait for a
// later start.
constexpr int kPrunedFolderLimit = 4;
// Entries of the parent folder looked at per start, at most.
constexpr int kUpkeepEntryLimit = 64;

// Parent of a kept build, once the child runs. With application_started
// (may be null) the thread waits for that event first, and then a moment
// more, so that the application's start has the disk to itself and a run
// that ends at once ends without the upkeep.
void start_kept_folder_upkeep(HANDLE application_started);

// Parent, once the child has ended: the upkeep stops between two entries,
// and this returns when it has stopped. A console event stops it likewise.
void finish_kept_folder_upkeep();
