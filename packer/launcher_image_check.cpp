/*
 * Reads the headers through PeLayout, then tests in turn that the image is no DLL, is x86-64 PE32+
 * and has a sound section table, so a file with several faults is reported by the first.
 */
#include "launcher_image_check.h"

#include "dll_image.h"
#include "pack_error.h"
#include "pe_layout.h"

void check_launcher_image(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
  try {
    std::optional<PeLayout> image = PeLayout::read(bytes);
    if (!image) return;
    if (image->is_dll()) throw PackError(file, "the image is a DLL, not a launcher executable");
    if (image->machine() != kMachineX86_64 || !image->is_pe32_plus())
      throw PackError(file,
                      "the image is for " + machine_name(image->machine()) + " or not PE32+, not an x86-64 launcher");
    if (std::string problem = image->section_table_problem(); !problem.empty())
      throw PackError(file, "the launcher image is damaged: " + problem);
  } catch (const PeFormatError& error) {
    // Damage that stops PeLayout from reading the headers gets the same wording as a section table
    // fault.
    throw PackError(file, std::string("the launcher image is damaged: ") + error.what());
  }
}
