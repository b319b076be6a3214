// How far the unpacking is: the bytes of attached data the decompressor has
// taken in so far. The reading side stores it; the progress window reads it
// from its own thread.
#pragma once

#include <atomic>
#include <stdint.h>

extern std::atomic<uint64_t> attached_data_bytes_consumed;
