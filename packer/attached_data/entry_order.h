// The order of the entry stream: the main DLL first, as the format wants,
// then the other files so that unpacking them keeps its threads busy.
#pragma once

#include <cstdint>
#include <vector>

#include "packer/folder/app_folder.h"

// A file of at most this much data costs its unpacking more for being a file
// (its creation and close) than for its bytes. Unpacking the bench's
// 707-file, 176 MB payload, start to run_code under Wine 8, medians of 20
// rotated runs: 436 ms in name order, 362 ms with the small files spread
// (paired ratio 0.825).
constexpr uint64_t kSmallEntryBytes = 64u << 10;

// Takes files[0], the main DLL, and the rest in name order. In name order a
// folder of small files comes as one run, which decodes in a moment and then
// keeps the launcher's writers busy while the decoder waits; so the small
// files are spread among the larger ones, evenly by the larger ones' bytes.
// Each kind keeps its name order, and the order depends only on names and
// sizes.
void spread_small_files(std::vector<PayloadFile>& files);
