/*
 * Gives the progress counter its one definition, set to zero before any thread runs.
 */
#include "payload/unpack_progress.h"

std::atomic<uint64_t> attached_data_bytes_consumed{0};
