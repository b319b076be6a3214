// Writes the attached data: "KAY", one zstd frame holding the entry stream,
// the pad byte 0x00 and the 8-byte trailer (4 + frame length).
#pragma once

#include <cstdint>
#include <vector>

#include "format/attached_data.h"
#include "packer/folder/app_folder.h"
#include "packer/system/output_file.h"

constexpr int kDefaultCompressionLevel = 19;

struct CompressionSettings {
  int level = kDefaultCompressionLevel;
  unsigned workers = 1;  // the output does not depend on this
};

// Told while the entry stream is compressed: the bytes of it done so far
// (never fewer than before), then that it is complete.
class CompressionProgress {
 public:
  virtual ~CompressionProgress() = default;
  virtual void update(uint64_t done) = 0;
  virtual void finish() = 0;
};

struct AttachedDataSummary {
  uint64_t entry_stream_bytes = 0;
  uint64_t attached_data_bytes = 0;
  double seconds = 0;
};

// The progress is of entry_stream_size(files) bytes in all.
AttachedDataSummary write_attached_data(const std::vector<PayloadFile>& files, ByteSink& out,
                                        const CompressionSettings& settings, CompressionProgress& progress);
