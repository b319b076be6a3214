// Builds the launcher executable: the attached data and the product strings
// as an assembled object, the resources compiled by windres, all linked by
// lld with the launcher library into a GUI image with fixed header values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "file_io.h"
#include "toolkit.h"

struct ProductSettings {
  std::string name;
  std::string description;
  std::string version;  // A.B.C.D, checked by parse_product_version
  std::optional<std::filesystem::path> icon;
};

// Why the settings cannot go into a version block, or an empty string.
std::string product_settings_problem(const ProductSettings& settings);

void build_launcher_image(const std::filesystem::path& attached_data, const ProductSettings& product,
                          const Toolkit& toolkit, const Toolchain& tools, OutputFile& out);
