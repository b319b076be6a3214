// Builds the launcher executable: the attached data and the product strings
// as an assembled object, the resources compiled by windres, all linked by
// lld with the launcher library into a GUI image with fixed header values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "file_io.h"
#include "paths/directory_spec_rules.h"
#include "toolkit.h"

struct ProductSettings {
  std::string name;
  std::string description;
  std::string version;  // A.B.C.D, checked by parse_product_version
  std::optional<std::filesystem::path> icon;
  // The launcher's directory spec (UTF-8), checked by directory_spec_problem_text.
  std::string target_directory_spec = TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC;
};

// Why the settings cannot go into a version block or the launcher's
// constants, or an empty string.
std::string product_settings_problem(const ProductSettings& settings);
// Why a directory spec cannot be compiled into a launcher, one line, or an
// empty string.
std::string directory_spec_problem_text(const std::string& spec);

void build_launcher_image(const std::filesystem::path& attached_data, const ProductSettings& product,
                          const Toolkit& toolkit, const Toolchain& tools, OutputFile& out);
