// Completes the toolkit's prebuilt launcher image into a launcher, with no
// other program. The image ends with its constants section and the base
// relocations. The constants section receives the product constants and, at
// its end, the attached data; a resource section written here (manifest,
// version block, icon group) follows it, then the relocations, moved behind
// it. Headers, section table and checksum are made to match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/directory_spec_rules.h"
#include "packer/attached_data/inspection.h"
#include "packer/image/resource_section.h"
#include "packer/pe/image.h"
#include "packer/pe/main_kind.h"
#include "packer/system/output_file.h"
#include "packer/system/toolkit.h"

struct ProductSettings {
  std::string name;
  std::optional<std::string> company;  // the name when not given
  std::optional<std::string> copyright;
  std::string description;
  std::string file_version;     // A.B.C.D, checked by the command line
  std::string product_version;  // likewise
  std::string original_filename;
  std::optional<std::filesystem::path> icon;
  bool console = false;             // the console subsystem, not the GUI's (--console)
  bool no_progress_window = false;  // TRAVEK_FLAG_NO_PROGRESS_WINDOW
  bool admin = false;               // the manifest asks for elevation (requireAdministrator)
  // --splash: a BMP or PNG shown in place of the plain progress window.
  std::optional<std::filesystem::path> splash;
  bool keep_old_versions = false;   // TRAVEK_FLAG_KEEP_OLD_VERSIONS
  // The launcher's directory spec (UTF-8), checked by directory_spec_problem_text.
  std::string target_directory_spec = TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC;
  int compression_level = 0;  // recorded for list; 0 when the attached data came ready-made
};

// Why the settings cannot go into the launcher's constants and version
// block, or an empty string.
std::string product_settings_problem(const ProductSettings& settings);
// Why a directory spec cannot be compiled into a launcher, one line, or an
// empty string.
std::string directory_spec_problem_text(const std::string& spec);

// Everything that goes around the attached data, read and checked when it is
// made, before any long compression starts.
class LauncherImageWriter {
 public:
  LauncherImageWriter(const ProductSettings& product, const Toolkit& toolkit);
  // layout_ reads image_'s bytes in place.
  LauncherImageWriter(const LauncherImageWriter&) = delete;
  LauncherImageWriter& operator=(const LauncherImageWriter&) = delete;

  // Writes the whole launcher into out, which is still empty;
  // write_attached_data writes the attached data into the sink it is given.
  void write(OutputFile& out, const std::function<void(ByteSink&)>& write_attached_data) const;
  // What the main file is, once it is known: a program is started by the
  // launcher (TRAVEK_FLAG_MAIN_PROGRAM), and a console program makes the
  // launcher a console program too, whatever --console says.
  void set_main_kind(pe::MainKind kind);

 private:
  std::filesystem::path image_path_;
  std::vector<uint8_t> image_;
  pe::Image layout_;  // over image_
  std::vector<Resource> resources_;
  bool console_ = false;
  // The placeholder's constants with the product's values; the attached
  // data's length and digest are added as it is written.
  LauncherConstants constants_;
};
