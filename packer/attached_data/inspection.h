// Reading attached data back: find it in a file (on its own or inside a
// built launcher), decode the whole entry stream and check every field the
// launcher relies on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packer/system/pack_error.h"

// A fault of the attached data, named in the format's terms. `found` tells
// whether there was attached data at all, or a file of some other kind.
class AttachedDataFault : public PackError {
 public:
  AttachedDataFault(const std::filesystem::path& file, const std::string& problem, bool found)
      : PackError(file, problem), found(found), problem(problem) {}
  bool found;
  std::string problem;  // without the file's name
};

struct InspectedEntry {
  std::u16string name;
  uint64_t size = 0;
  std::vector<uint8_t> pe_image;  // with_pe_images: the data of an entry that starts with "MZ"
};

struct InspectionSummary {
  uint64_t entries = 0;
  uint64_t data_bytes = 0;
  uint64_t entry_stream_bytes = 0;
  uint64_t frame_bytes = 0;
  uint64_t window_bytes = 0;
  bool in_executable = false;
};

// Throws AttachedDataFault naming the file and the first fault found. With
// check_main_dll the first entry must also be a PE DLL image.
InspectionSummary inspect_attached_data(const std::filesystem::path& file, bool check_main_dll,
                                        const std::function<void(const InspectedEntry&)>& on_entry,
                                        bool with_pe_images = false);
