#include "packer/checks/launcher_image_check.h"

#include <algorithm>

#include "packer/pe/dll.h"
#include "packer/pe/image.h"
#include "packer/system/pack_error.h"

namespace {

// Sections the packer writes or fills: they differ from launcher to launcher.
bool written_by_packer(const std::string& name) { return name == ".travek" || name == ".rsrc"; }

}  // namespace

void check_launcher_part(const std::filesystem::path& file, std::span<const uint8_t> bytes,
                         const std::filesystem::path& prebuilt_image, std::span<const uint8_t> prebuilt) {
  // This parse stands outside the try below, so a pe::FormatError from it leaves the function
  // unchanged; check_launcher_image is the one that turns it into a PackError.
  std::optional<pe::Image> image = pe::Image::parse(bytes);
  if (!image) return;
  std::optional<pe::Image> reference;
  // A parse that throws and one that returns nothing both leave reference empty, so the single
  // test below covers both and blames the prebuilt image, not the file.
  try {
    reference = pe::Image::parse(prebuilt);
  } catch (const pe::FormatError&) {
  }
  if (!reference) throw PackError(prebuilt_image, "the toolkit's launcher image is damaged");
  for (const pe::Section& expected : reference->sections()) {
    if (written_by_packer(expected.name)) continue;
    std::optional<std::span<const uint8_t>> want = reference->section_data(expected);
    if (!want) throw PackError(prebuilt_image, "the toolkit's launcher image is damaged");
    auto found = std::find_if(image->sections().begin(), image->sections().end(),
                              [&](const pe::Section& section) { return section.name == expected.name; });
    if (found == image->sections().end())
      throw PackError(file, "the launcher has no section " + expected.name +
                                ": it is damaged, or was not built by this travek-pack");
    std::optional<std::span<const uint8_t>> got = image->section_data(*found);
    // The four-iterator std::equal compares the lengths too, so a section that is merely a shorter
    // or longer copy counts as different.
    if (!got || !std::equal(got->begin(), got->end(), want->begin(), want->end()))
      throw PackError(file, "the launcher's section " + expected.name + " differs from " + prebuilt_image.string() +
                                ": it is damaged, or was built by another travek-pack");
  }
}

void check_launcher_image(const std::filesystem::path& file, std::span<const uint8_t> bytes) {
  try {
    std::optional<pe::Image> image = pe::Image::parse(bytes);
    if (!image) return;
    if (image->is_dll()) throw PackError(file, "the image is a DLL, not a launcher executable");
    if (image->machine() != pe::kMachineAmd64 || !image->is_pe32_plus())
      throw PackError(file,
                      "the image is for " + machine_name(image->machine()) + " or not PE32+, not an x86-64 launcher");
    if (std::string problem = image->section_table_problem(); !problem.empty())
      throw PackError(file, "the launcher image is damaged: " + problem);
  } catch (const pe::FormatError& error) {
    throw PackError(file, std::string("the launcher image is damaged: ") + error.what());
  }
}

uint32_t signature_bytes(std::span<const uint8_t> bytes) {
  std::optional<pe::Image> image;
  try {
    image = pe::Image::parse(bytes);
  } catch (const pe::FormatError&) {
  }
  if (!image) return 0;
  // The security directory alone holds a file offset, not an RVA.
  pe::DataDirectory table = image->data_directory(pe::kDirectoryCertificate);
  if (table.size == 0 || uint64_t{table.rva} + table.size > bytes.size()) return 0;
  return table.size;
}
