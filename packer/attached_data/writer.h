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
  bool show_progress = false;
};

struct AttachedDataSummary {
  uint64_t entry_stream_bytes = 0;
  uint64_t attached_data_bytes = 0;
  double seconds = 0;
};

AttachedDataSummary write_attached_data(const std::vector<PayloadFile>& files, ByteSink& out,
                                        const CompressionSettings& settings);
