#include "packer/attached_data/entry_order.h"

#include <utility>

void spread_small_files(std::vector<PayloadFile>& files) {
  if (files.size() < 3) return;
  std::vector<PayloadFile> small;
  std::vector<PayloadFile> large;
  for (size_t i = 1; i < files.size(); ++i) {
    (files[i].size <= kSmallEntryBytes ? small : large).push_back(std::move(files[i]));
  }
  // Small file i goes in front of the first large file whose forerunners
  // hold at least i / small.size() of the large files' bytes, compared as
  // products, which need up to 128 bits.
  unsigned __int128 large_bytes = 0;
  for (const PayloadFile& file : large) large_bytes += file.size;
  std::vector<PayloadFile> ordered;
  ordered.reserve(files.size());
  ordered.push_back(std::move(files[0]));
  size_t next_small = 0;
  unsigned __int128 large_before = 0;
  for (PayloadFile& file : large) {
    while (next_small < small.size() && next_small * large_bytes <= small.size() * large_before)
      ordered.push_back(std::move(small[next_small++]));
    large_before += file.size;
    ordered.push_back(std::move(file));
  }
  while (next_small < small.size()) ordered.push_back(std::move(small[next_small++]));
  files = std::move(ordered);
}
