// Reading attached data back: find it in a file (on its own or inside a
// built launcher), decode the whole entry stream and check every field the
// launcher relies on.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/constants_section.h"
#include "packer/attached_data/content_digest.h"
#include "packer/pe/main_kind.h"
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

// Every field of a launcher's constants section, as the packer writes it
// into the image and reads it back, both by kConstantsFields.
struct LauncherConstants {
  std::array<uint8_t, TRAVEK_CONSTANTS_MARKER_BYTES> marker{};
  uint64_t attached_data_size = 0;
  uint32_t gui_entry = 0;      // the RVA of the GUI start-up routine
  uint32_t console_entry = 0;  // and of the console's
  std::u16string file_version;
  std::u16string product_version;
  std::u16string product_name;
  std::u16string company_name;
  std::u16string target_directory_spec;
  uint8_t compression_level = 0;
  uint32_t launcher_flags = 0;  // TRAVEK_FLAG_*
  ContentDigest attached_data_digest{};
};

// The section holds at least TRAVEK_ATTACHED_DATA_OFFSET bytes.
LauncherConstants read_launcher_constants(std::span<const uint8_t> section);
// Throws PackError when a text is longer than its place.
void write_launcher_constants(std::span<uint8_t> section, const LauncherConstants& constants);

// One image of the launcher's icon group, as its group entry describes it.
struct IconReading {
  unsigned width = 0;
  unsigned height = 0;
  unsigned bits = 0;
  uint32_t bytes = 0;
  bool operator==(const IconReading&) const = default;
};
// Of the 12 bytes that an icon group's entry and an .ico file's entry share.
IconReading icon_reading(std::span<const uint8_t> description);

// What a built launcher's constants and headers say of the build.
struct LauncherSettings {
  std::u16string name;
  std::u16string company;
  std::u16string file_version;
  std::u16string product_version;
  bool console = false;  // the console subsystem, else the GUI's
  std::u16string target_directory_spec;
  bool kept_directory = false;      // the spec names the same folder on every start
  int compression_level = 0;        // 0: not recorded (built around ready-made attached data)
  ContentDigest digest{};           // the SHA-256 of the attached data, as the launcher holds it
  bool progress_window = true;      // false: TRAVEK_FLAG_NO_PROGRESS_WINDOW
  bool prunes_old_versions = true;  // false: TRAVEK_FLAG_KEEP_OLD_VERSIONS
  bool main_program = false;        // TRAVEK_FLAG_MAIN_PROGRAM: the launcher starts the first entry
  // Of the version block and the icon group, which the launcher itself never reads.
  std::u16string description;               // FileDescription without the "NAME - " before it
  std::optional<std::u16string> copyright;  // LegalCopyright, when the block has it
  std::vector<IconReading> icon;
  // The splash bitmap's size, as its header gives it; none for the plain progress window.
  struct SplashReading {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::optional<SplashReading> splash;
};

struct InspectionSummary {
  uint64_t entries = 0;
  uint64_t data_bytes = 0;
  uint64_t entry_stream_bytes = 0;
  uint64_t frame_bytes = 0;
  uint64_t window_bytes = 0;
  bool in_executable = false;
  uint64_t attached_data_bytes = 0;
  // The SHA-256 of the attached data's bytes: taken when asked (with_digest),
  // and always for a file that holds no digest of its own (no launcher).
  std::optional<ContentDigest> attached_data_digest;
  std::optional<LauncherSettings> launcher;  // of a launcher with a constants section
  // What the first entry's image makes of it; nothing when it is neither a
  // DLL nor a GUI or console program.
  std::optional<pe::MainKind> main_kind;
};

// Receives every entry's bytes as they are decoded (extract): begin, the
// bytes in order, end. An entry's name has passed the launcher's name rules.
class EntryContentSink {
 public:
  virtual ~EntryContentSink() = default;
  virtual void begin_entry(const InspectedEntry& entry) = 0;
  virtual void write(std::span<const uint8_t> bytes) = 0;
  virtual void end_entry() = 0;
};

// Throws AttachedDataFault naming the file and the first fault found. With
// check_main_dll the first entry must also be a PE DLL image or a GUI or
// console program's (and a launcher's flag must say which), and every name
// one the launcher unpacks (as with a content sink).
InspectionSummary inspect_attached_data(const std::filesystem::path& file, bool check_main_dll,
                                        const std::function<void(const InspectedEntry&)>& on_entry,
                                        bool with_pe_images = false, EntryContentSink* content = nullptr,
                                        bool with_digest = false);
