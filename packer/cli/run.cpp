#include "packer/cli/run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "format/directory_spec_rules.h"
#include "packer/attached_data/entry_order.h"
#include "packer/attached_data/extraction.h"
#include "packer/attached_data/inspection.h"
#include "packer/attached_data/writer.h"
#include "packer/checks/dll_imports.h"
#include "packer/checks/launcher_image_check.h"
#include "packer/cli/command_line.h"
#include "packer/cli/json_text.h"
#include "packer/cli/progress.h"
#include "packer/cli/usage.h"
#include "packer/folder/app_folder.h"
#include "packer/folder/windows_names.h"
#include "packer/image/icon_file.h"
#include "packer/image/launcher_image.h"
#include "packer/pe/image.h"
#include "packer/pe/main_kind.h"
#include "packer/system/file_io.h"
#include "packer/system/interruption.h"
#include "packer/system/output_file.h"
#include "packer/system/pack_error.h"
#include "packer/system/toolkit.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

namespace {

// The ratio compares the attached data with the entry stream: 200 MB compressed to 50 MB prints
// 25.0 %, and an empty stream prints 0 rather than dividing by zero. For pack the caller passes
// the attached data's own size as output_bytes, so the "in all" part drops out; for build it
// passes the size of the whole launcher.
void print_summary(const CommandLine& line, const char* what, uint64_t files, const AttachedDataSummary& data,
                   uint64_t output_bytes) {
  if (line.quiet) return;
  double ratio = data.entry_stream_bytes ? 100.0 * data.attached_data_bytes / data.entry_stream_bytes : 0;
  // The whole file only where it is more than the compressed files.
  std::string whole = output_bytes != data.attached_data_bytes ? "; " + format_bytes(output_bytes) + " in all" : "";
  std::printf("travek-pack: wrote %s %s: %llu files, %s compressed to %s (%.1f %%) at level %d%s, %.1f s\n", what,
              line.output.c_str(), static_cast<unsigned long long>(files),
              format_bytes(data.entry_stream_bytes).c_str(), format_bytes(data.attached_data_bytes).c_str(), ratio,
              line.compression.level, whole.c_str(), data.seconds);
}

bool show_progress(const CommandLine& line) { return !line.quiet && standard_error_is_terminal(); }

// Without --name the launcher carries the defaults; the user hears which.
void tell_default_name(const CommandLine& line) {
  if (line.name_given || line.quiet) return;
  std::fprintf(stderr, "travek-pack: no --name given: the launcher is named \"%s\", version %s\n",
               line.product.name.c_str(), line.product.file_version.c_str());
}

ImportCheckOptions import_check_options(const CommandLine& line) {
  ImportCheckOptions options{line.strict, line.windows, {}, true, {}};
  for (const std::string& folder : line.search_dirs) options.search_folders.push_back(path_from_text(folder));
  options.app_folder = path_from_text(line.input);
  return options;
}

// What the import check did and found worth saying, before the long compression.
void print_import_notes(const CommandLine& line, const ImportCheckResult& result) {
  if (line.quiet) return;
  for (const TakenInDll& taken : result.taken_in)
    std::printf("travek-pack: took in %s from %s (%s imports it)\n", utf16_to_utf8(taken.name).c_str(),
                path_text(taken.source.parent_path()).c_str(), utf16_to_utf8(taken.needed_by).c_str());
  // A 40 MB DLL with 30 MB of debug data is reported as 75 % debug data and 30.0 MB smaller when
  // stripped.
  for (const DebugDataNote& note : result.debug_notes)
    std::printf(
        "travek-pack: %s is %s, %.0f %% of it debug data: stripped (strip, or -s when linking) it would be %s "
        "smaller\n",
        utf16_to_utf8(note.name).c_str(), format_bytes(note.size).c_str(), 100.0 * note.debug_bytes / note.size,
        format_bytes(note.debug_bytes).c_str());
}

// A kept folder's marker stands beside the packed files: a kept build cannot
// carry a file of its name at the top.
void refuse_identity_marker_entry(const CommandLine& line, const std::vector<PayloadFile>& files) {
  std::optional<std::u16string> spec = utf8_to_utf16(line.product.target_directory_spec);
  // Only a spec that names a kept directory makes a file's name a problem; for a fresh one, or a
  // spec that does not convert to UTF-16, the files are not looked at.
  if (!spec || !directory_spec_names_kept_directory(spec->c_str())) return;
  for (const PayloadFile& file : files) {
    if (entry_names_identity_marker(file.name.data(), file.name.size()))
      throw PackError(file.source, "has the name of the marker file a kept target directory holds (" +
                                       std::string(kIdentityMarkerAsciiName) +
                                       "); rename it, or use a target directory spec with {PID}, {TIME_US} or "
                                       "{RANDOM}");
  }
}

// The main file, checked by collect_payload_files: a DLL or a program.
pe::MainKind main_kind_of_file(const fs::path& main) {
  MappedFile mapped(main);
  return pe::main_kind_of(mapped.bytes()).value_or(pe::MainKind::dll);
}

// The main file's kind in attached data made by pack: what its first entry's
// image is. Attached data taken unchecked that cannot be read holds a DLL.
pe::MainKind main_kind_of_attached_data(const fs::path& attached) {
  try {
    return inspect_attached_data(attached, false, nullptr).main_kind.value_or(pe::MainKind::dll);
  } catch (const PackError&) {
    return pe::MainKind::dll;
  }
}

int pack_folder(const CommandLine& line, bool build_image) {
  // Everything that can be checked is checked before the long compression.
  std::optional<LauncherImageWriter> image;
  if (build_image) image.emplace(line.product, locate_toolkit());
  std::vector<PayloadFile> files =
      collect_payload_files(path_from_text(line.input), line.main_relative,
                            {line.excludes, line.follow_outside, path_from_text(line.output)});
  if (build_image) {
    refuse_identity_marker_entry(line, files);
    image->set_main_kind(main_kind_of_file(files.front().source));
  }
  print_import_notes(line, check_payload_imports(files, import_check_options(line)));
  spread_small_files(files);
  const CompressionSettings& settings = line.compression;

  OutputFile out(path_from_text(line.output));
  if (!build_image) {
    ProgressMeter progress(entry_stream_size(files), show_progress(line));
    AttachedDataSummary summary = write_attached_data(files, out, settings, progress);
    out.commit();
    print_summary(line, "attached data", files.size(), summary, summary.attached_data_bytes);
    return 0;
  }
  AttachedDataSummary summary;
  ProgressMeter progress(entry_stream_size(files), show_progress(line));
  image->write(out, [&](ByteSink& data) { summary = write_attached_data(files, data, settings, progress); });
  stop_if_interrupted();
  out.commit(true);
  print_summary(line, "launcher", files.size(), summary, out.bytes_written());
  tell_default_name(line);
  return 0;
}

// What build --attached-data is given must be what the launcher can unpack:
// checked as verify checks it, unless --unchecked asks for it as it is.
void check_given_attached_data(const fs::path& attached) {
  try {
    // true asks for the same inspection that verified_summary makes, where list passes false. A
    // launcher can pass it too, as it contains attached data, so it is refused by a test of its
    // own; otherwise one launcher would be wrapped in another.
    if (inspect_attached_data(attached, true, nullptr).in_executable)
      throw PackError(attached, "is a launcher, not attached data (travek-pack pack makes attached data)");
  } catch (const AttachedDataFault& fault) {
    // fault.found tells damaged attached data from a file in which none was recognised.
    // plain_list_failure and verified_summary split on the same flag.
    throw PackError(attached, (fault.found ? "the attached data is damaged: " + fault.problem
                                           : "is not attached data made by travek-pack pack (" + fault.problem + ")") +
                                  "; --unchecked takes it as it is");
  }
}

int build_from_attached_data(const CommandLine& line) {
  LauncherImageWriter image(line.product, locate_toolkit());
  fs::path attached = path_from_text(line.attached_data);
  FileInfo info = file_info(attached, true);
  if (info.kind == FileKind::missing) throw PackError(attached, "the attached-data file does not exist");
  if (info.kind != FileKind::regular) throw PackError(attached, "the attached-data file is not a regular file");
  uint64_t size = info.size;
  if (size > kMaxAttachedDataBytes)
    throw PackError(attached, "attached data of " + std::to_string(size) +
                                  " bytes is too large for an executable "
                                  "image (at most " +
                                  std::to_string(kMaxAttachedDataBytes) + ")");
  if (!line.unchecked) check_given_attached_data(attached);
  image.set_main_kind(main_kind_of_attached_data(attached));
  OutputFile out(path_from_text(line.output));
  image.write(out, [&](ByteSink& data) { data.append_file(attached); });
  out.commit(true);
  if (!line.quiet)
    std::printf("travek-pack: wrote launcher %s around %s (%s attached data), %s\n", line.output.c_str(),
                line.attached_data.c_str(), format_bytes(size).c_str(), format_bytes(out.bytes_written()).c_str());
  tell_default_name(line);
  return 0;
}

// What list --imports --json says of one imported DLL: where it was found or why not.
JsonObject imported_dll_json(const ResolvedImport& found, const ImportListing& listing) {
  const char* kind = !found.refused.empty()                  ? "refused"
                     : found.source == ImportSource::payload ? "package"
                     : found.source == ImportSource::windows ? "windows"
                     : found.source == ImportSource::api_set ? "api set"
                                                             : "not found";
  JsonObject entry;
  entry.add("dll", found.dll).add("found", kind);
  if (found.source == ImportSource::payload)
    entry.add("entry", utf16_to_utf8(found.entry));
  else
    entry.add_null("entry");
  const TakenInDll* taken = nullptr;
  for (const TakenInDll& in : listing.taken_in)
    if (found.source == ImportSource::payload && in.name == found.entry) taken = &in;
  if (taken)
    entry.add("taken_in_from", path_text(taken->source));
  else
    entry.add_null("taken_in_from");
  if (!found.refused.empty())
    entry.add("why_not", found.refused);
  else if (found.source == ImportSource::missing)
    entry.add("why_not", "neither in the package nor a DLL of Windows");
  else
    entry.add_null("why_not");
  return entry;
}

// list --imports --json: each DLL with the names it imports, then each
// imported DLL once, with where it was found or why not and the DLLs that
// import it.
void print_import_listing_json(const CommandLine& line, const ImportListing& listing) {
  struct Imported {
    std::string key;  // the name as spelled and where it was found
    JsonObject object;
    std::vector<std::string> importers;
  };
  std::vector<Imported> imported;
  std::string dlls;
  for (const PayloadDll& dll : listing.dlls) {
    std::string own;
    for (const ResolvedImport& found : dll.imports) {
      own += (own.empty() ? "" : ", ") + json_string(found.dll);
      std::string key = found.dll + '\0' + import_found_text(found);
      auto place = std::find_if(imported.begin(), imported.end(), [&](const Imported& i) { return i.key == key; });
      if (place == imported.end())
        place = imported.insert(imported.end(), {key, imported_dll_json(found, listing), {}});
      std::string name = utf16_to_utf8(dll.name);
      if (std::find(place->importers.begin(), place->importers.end(), name) == place->importers.end())
        place->importers.push_back(name);
    }
    JsonObject object;
    object.add("name", utf16_to_utf8(dll.name)).add_json("imports", "[" + own + "]");
    if (dll.problem.empty())
      object.add_null("problem");
    else
      object.add("problem", dll.problem);
    dlls += (dlls.empty() ? "" : ", ") + object.text();
  }
  std::string imports;
  for (Imported& dll : imported) {
    std::string by;
    for (const std::string& name : dll.importers) by += (by.empty() ? "" : ", ") + json_string(name);
    imports += (imports.empty() ? "" : ", ") + dll.object.add_json("imported_by", "[" + by + "]").text();
  }
  std::printf("%s\n", JsonObject()
                          .add("file", line.input)
                          .add_json("dlls", "[" + dlls + "]")
                          .add_json("imported", "[" + imports + "]")
                          .text()
                          .c_str());
}

void show_import_listing(const CommandLine& line, const ImportListing& listing) {
  if (line.json)
    print_import_listing_json(line, listing);
  else
    print_import_listing(listing);
}

// list --imports: of a packed file, or before packing of a folder (all its
// DLLs) or of a DLL (it and what it reaches, its folder taken as the APPDIR).
void list_imports(const CommandLine& line) {
  fs::path input = path_from_text(line.input);
  ImportCheckOptions options = import_check_options(line);
  FileInfo info = file_info(input, true);
  if (info.kind == FileKind::directory) {
    options.main_known = !line.main_relative.empty();
    show_import_listing(line,
                        folder_import_listing(collect_payload_files(input, line.main_relative, {}), options, false));
    return;
  }
  bool is_dll = false;
  if (info.kind == FileKind::regular && info.size >= 64) {
    MappedFile mapped(input);
    is_dll = pe::is_dll_image(mapped.bytes());
  }
  if (!is_dll) {
    if (!line.search_dirs.empty() || !line.main_relative.empty())
      throw UsageError{"--search-dir and --main apply to list --imports of an APPDIR or a DLL, not of a packed file"};
    show_import_listing(line, payload_import_listing(input, line.windows));
    return;
  }
  if (!line.main_relative.empty()) throw UsageError{"--main applies to list --imports of an APPDIR, not of a DLL"};
  // The loader looks for the DLL's imports beside it: its folder's other
  // files, not what lies below them.
  fs::path folder = input.parent_path().empty() ? fs::path(".") : input.parent_path();
  std::vector<PayloadFile> files{{input, name_units(input.filename()).value_or(u"?"), info.size}};
  std::vector<PayloadFile> beside;
  for (const FolderEntry& entry : list_folder(folder)) {
    FileInfo followed = file_info(entry.path, true);
    std::optional<std::u16string> name = name_units(entry.path.filename());
    if (followed.kind == FileKind::regular && name && *name != files[0].name)
      beside.push_back({entry.path, *name, followed.size});
  }
  std::sort(beside.begin(), beside.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  files.insert(files.end(), beside.begin(), beside.end());
  options.app_folder = folder;
  show_import_listing(line, folder_import_listing(std::move(files), options, true));
}

std::string hex_text(const ContentDigest& digest) {
  std::string text;
  for (uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// The one line list gives for a file it cannot read: the format's own terms
// are for verify and --verbose.
PackError plain_list_failure(const CommandLine& line, const AttachedDataFault& fault) {
  return PackError(path_from_text(line.input), fault.found ? "the packed application is damaged (travek-pack verify " +
                                                                 line.input + " says what is wrong)"
                                                           : "holds no application packed by travek-pack");
}

// The images of the toolkit's default icon as a launcher's group names them,
// or nothing when the toolkit cannot be found.
std::optional<std::vector<IconReading>> default_icon() {
  try {
    std::vector<IconReading> icon;
    for (const IconImage& image : read_icon_file(locate_toolkit().default_icon))
      icon.push_back(icon_reading(image.description));
    return icon;
  } catch (const PackError&) {
    return std::nullopt;
  }
}

std::string icon_text(const std::vector<IconReading>& icon) {
  std::string text;
  for (const IconReading& image : icon)
    text += (text.empty() ? "" : ", ") + std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
            std::to_string(image.bits) + "-bit (" + std::to_string(image.bytes) + " bytes)";
  return text.empty() ? "no images" : text;
}

// What a launcher holds besides the settings, a line for each that departs
// from a build without options (those lines stay as they were).
void print_departures(const LauncherSettings& settings) {
  if (settings.description != u"" TRAVEK_DEFAULT_PRODUCT_DESCRIPTION || settings.copyright)
    std::printf(
        "version block: description \"%s\", %s\n", utf16_to_utf8(settings.description).c_str(),
        settings.copyright ? ("copyright \"" + utf16_to_utf8(*settings.copyright) + "\"").c_str() : "no copyright");
  if (settings.icon != default_icon()) std::printf("icon: its own, %s\n", icon_text(settings.icon).c_str());
  if (!settings.progress_window) std::printf("progress window: left out (built with --no-progress-window)\n");
  if (settings.splash)
    std::printf("splash: %ux%u, in place of the progress window\n", settings.splash->width, settings.splash->height);
  if (!settings.prunes_old_versions)
    std::printf("other versions: kept beside the kept folder (built with --keep-old-versions)\n");
}

// The build's settings, as the launcher holds them, after the list of files.
void print_settings(const InspectionSummary& summary, const std::u16string& main_name) {
  // A main DLL is the form every build had before: only a program has its line.
  if (summary.main_kind && *summary.main_kind != pe::MainKind::dll)
    std::printf("main: %s, a %s (the launcher starts it from the folder)\n", utf16_to_utf8(main_name).c_str(),
                pe::main_kind_text(*summary.main_kind));
  if (!summary.launcher) {
    std::printf("settings: none, %s\n", summary.in_executable
                                            ? "a launcher of an older layout"
                                            : "attached data alone (build --attached-data makes a launcher of it)");
    std::printf("compression: level not recorded; SHA-256 %s\n", hex_text(*summary.attached_data_digest).c_str());
    return;
  }
  const LauncherSettings& settings = *summary.launcher;
  print_departures(settings);
  std::printf("settings: a %s program; name \"%s\", company \"%s\", file version %s, product version %s\n",
              settings.console ? "console" : "GUI", utf16_to_utf8(settings.name).c_str(),
              utf16_to_utf8(settings.company).c_str(), utf16_to_utf8(settings.file_version).c_str(),
              utf16_to_utf8(settings.product_version).c_str());
  std::printf("target directory: %s (%s)\n", utf16_to_utf8(settings.target_directory_spec).c_str(),
              settings.kept_directory ? "kept: unpacked once and reused" : "fresh for each run");
  std::string level = settings.compression_level ? "level " + std::to_string(settings.compression_level)
                                                 : "level not recorded (built around ready-made attached data)";
  std::printf("compression: %s; SHA-256 %s\n", level.c_str(), hex_text(settings.digest).c_str());
}

// Returns JSON text, not a value to be quoted: list_entries_json puts it in with add_json, so the
// bare word null becomes a JSON null.
std::string settings_json(const InspectionSummary& summary) {
  if (!summary.launcher) return "null";
  const LauncherSettings& settings = *summary.launcher;
  JsonObject object;
  object.add("name", utf16_to_utf8(settings.name))
      .add("company", utf16_to_utf8(settings.company))
      .add("file_version", utf16_to_utf8(settings.file_version))
      .add("product_version", utf16_to_utf8(settings.product_version))
      .add("subsystem", settings.console ? "console" : "gui")
      .add("target_directory", utf16_to_utf8(settings.target_directory_spec))
      .add("target_directory_kept", settings.kept_directory);
  if (settings.compression_level)
    object.add("compression_level", static_cast<uint64_t>(settings.compression_level));
  else
    object.add_null("compression_level");
  object.add("sha256", hex_text(settings.digest));
  return object.text();
}

// What list shows beside the settings, keyed apart so that the settings' keys stay as they were.
std::string launcher_json(const InspectionSummary& summary) {
  if (!summary.launcher) return "null";
  const LauncherSettings& settings = *summary.launcher;
  std::string icon;
  for (const IconReading& image : settings.icon)
    icon += (icon.empty() ? "" : ", ") + JsonObject()
                                             .add("width", uint64_t{image.width})
                                             .add("height", uint64_t{image.height})
                                             .add("bits", uint64_t{image.bits})
                                             .add("bytes", uint64_t{image.bytes})
                                             .text();
  JsonObject object;
  object.add("progress_window", settings.progress_window)
      .add("keep_old_versions", !settings.prunes_old_versions)
      .add("description", utf16_to_utf8(settings.description));
  if (settings.copyright)
    object.add("copyright", utf16_to_utf8(*settings.copyright));
  else
    object.add_null("copyright");
  object.add_json("icon", "[" + icon + "]");
  if (settings.splash)
    object.add_json("splash", JsonObject()
                                  .add("width", uint64_t{settings.splash->width})
                                  .add("height", uint64_t{settings.splash->height})
                                  .text());
  else
    object.add_null("splash");
  return object.text();
}

// The first entry and what its image is, keyed apart like the launcher's.
std::string main_json(const InspectionSummary& summary, const std::u16string& main_name) {
  if (!summary.main_kind) return "null";
  return JsonObject().add("name", utf16_to_utf8(main_name)).add("kind", pe::main_kind_key(*summary.main_kind)).text();
}

// The digest is dereferenced untested, so a caller has to bring a summary that holds one. Both
// callers make their inspect_attached_data call with the same trailing arguments, ending in true.
std::string attached_data_json(const InspectionSummary& summary) {
  return JsonObject()
      .add("bytes", summary.attached_data_bytes)
      .add("sha256", hex_text(*summary.attached_data_digest))
      .add("frame_bytes", summary.frame_bytes)
      .add("window_bytes", summary.window_bytes)
      .add("entry_stream_bytes", summary.entry_stream_bytes)
      .text();
}

const char* kind_of(const InspectionSummary& summary) { return summary.in_executable ? "launcher" : "attached data"; }

int list_entries_json(const CommandLine& line) {
  std::string entries;
  std::u16string main_name;
  InspectionSummary summary;
  try {
    summary = inspect_attached_data(
        path_from_text(line.input), false,
        [&](const InspectedEntry& entry) {
          if (main_name.empty()) main_name = entry.name;
          entries += std::string(entries.empty() ? "" : ", ") +
                     JsonObject().add("name", utf16_to_utf8(entry.name)).add("size", entry.size).text();
        },
        false, nullptr, true);
  } catch (const AttachedDataFault& fault) {
    throw plain_list_failure(line, fault);
  }
  std::printf("%s\n", JsonObject()
                          .add("file", line.input)
                          .add("kind", kind_of(summary))
                          .add_json("settings", settings_json(summary))
                          .add_json("launcher", launcher_json(summary))
                          .add_json("main", main_json(summary, main_name))
                          .add("files", summary.entries)
                          .add("data_bytes", summary.data_bytes)
                          .add_json("attached_data", attached_data_json(summary))
                          .add_json("entries", "[" + entries + "]")
                          .text()
                          .c_str());
  return 0;
}

int list_entries(const CommandLine& line) {
  if (line.json && !line.show_imports) return list_entries_json(line);
  InspectionSummary summary;
  std::u16string main_name;
  try {
    if (line.show_imports) {
      list_imports(line);
      return 0;
    }
    summary = inspect_attached_data(path_from_text(line.input), false, [&](const InspectedEntry& entry) {
      if (main_name.empty()) main_name = entry.name;
      std::printf("%12llu  %s\n", static_cast<unsigned long long>(entry.size), utf16_to_utf8(entry.name).c_str());
    });
  } catch (const AttachedDataFault& fault) {
    if (line.verbose) throw;
    throw plain_list_failure(line, fault);
  }
  if (!line.verbose) {
    double packed = summary.entry_stream_bytes
                        ? 100.0 * (summary.frame_bytes + kAttachedDataFramingBytes) / summary.entry_stream_bytes
                        : 0;
    std::printf("%llu files, %s, packed into %s (%.1f %%)\n", static_cast<unsigned long long>(summary.entries),
                format_bytes(summary.data_bytes).c_str(),
                format_bytes(summary.frame_bytes + kAttachedDataFramingBytes).c_str(), packed);
  } else {
    double ratio = summary.entry_stream_bytes
                       ? 100.0 * (summary.frame_bytes + kAttachedDataFramingBytes) / summary.entry_stream_bytes
                       : 0;
    std::printf(
        "%llu entries, %llu bytes; compressed %llu bytes (%.2f %% of the %llu-byte entry stream), window %llu "
        "bytes\n",
        static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.data_bytes),
        static_cast<unsigned long long>(summary.frame_bytes + kAttachedDataFramingBytes), ratio,
        static_cast<unsigned long long>(summary.entry_stream_bytes),
        static_cast<unsigned long long>(summary.window_bytes));
  }
  print_settings(summary, main_name);
  return 0;
}

// Whether a launcher is signed, in verify's words.
std::string signature_text(const fs::path& input) {
  uint32_t bytes = signature_bytes(MappedFile(input).bytes());
  if (bytes == 0) return "; not signed";
  return "; signed (" + std::to_string(bytes) + " bytes of signatures, which verify does not check)";
}

// Every check verify makes; throws PackError naming the first fault.
InspectionSummary verified_summary(const fs::path& input) {
  // Mapped for the whole function, because the launcher part is compared at the end. The order of
  // the checks decides which fault is named when a file has several: the image first, then the
  // attached data, its digest, and the comparison with the toolkit.
  MappedFile mapped(input);
  check_launcher_image(input, mapped.bytes());
  InspectionSummary summary;
  try {
    summary = inspect_attached_data(input, true, nullptr, false, nullptr, true);
  } catch (const AttachedDataFault& fault) {
    if (fault.found) throw;
    throw PackError(
        input, "not a launcher that travek-pack built, nor a file made by travek-pack pack (" + fault.problem + ")");
  }
  // A kept target directory is trusted by this digest.
  if (summary.launcher && summary.launcher->digest != *summary.attached_data_digest)
    throw PackError(input, "the launcher's SHA-256 of its attached data (" + hex_text(summary.launcher->digest) +
                               ") is not that of the data it holds (" + hex_text(*summary.attached_data_digest) + ")");
  Toolkit toolkit = locate_toolkit();
  // The temporary MappedFile of the toolkit's launcher lives until the end of this statement,
  // which is as long as the comparison needs its bytes.
  check_launcher_part(input, mapped.bytes(), toolkit.launcher_image, MappedFile(toolkit.launcher_image).bytes());
  return summary;
}

int verify_attached_data(const CommandLine& line) {
  fs::path input = path_from_text(line.input);
  if (line.json) {
    // The verdict is the document, sound or not; the exit code says it too.
    JsonObject document;
    document.add("file", line.input);
    try {
      InspectionSummary summary = verified_summary(input);
      document.add("sound", true)
          .add_null("problem")
          .add("kind", kind_of(summary))
          .add("files", summary.entries)
          .add("data_bytes", summary.data_bytes)
          .add_json("attached_data", attached_data_json(summary));
      if (summary.in_executable)
        document.add("signed", signature_bytes(MappedFile(input).bytes()) != 0);
      else
        document.add_null("signed");
      std::printf("%s\n", document.text().c_str());
      return 0;
    } catch (const PackError& error) {
      claim_interruption_report();
      document.add("sound", false).add("problem", error.what());
      std::printf("%s\n", document.text().c_str());
      return 1;
    }
  }
  InspectionSummary summary = verified_summary(input);
  std::printf("%s: attached data is sound: %llu entries, %llu bytes, %llu bytes compressed%s%s\n", line.input.c_str(),
              static_cast<unsigned long long>(summary.entries), static_cast<unsigned long long>(summary.data_bytes),
              static_cast<unsigned long long>(summary.frame_bytes + kAttachedDataFramingBytes),
              summary.in_executable
                  ? " (inside an executable whose section table is sound and whose launcher part is the toolkit's)"
                  : "",
              summary.in_executable ? signature_text(input).c_str() : "");
  return 0;
}

int extract_entries(const CommandLine& line) {
  ExtractionSummary summary = extract_attached_data(path_from_text(line.input), path_from_text(line.extract_to));
  if (!line.quiet)
    std::printf("travek-pack: extracted %llu files (%s) into %s\n", static_cast<unsigned long long>(summary.files),
                format_bytes(summary.bytes).c_str(), line.extract_to.c_str());
  return 0;
}

}  // namespace

int run_packer(int argc, char** argv) {
  install_interruption_handler();
  try {
    CommandLine line = parse_command_line(argc, argv);
    if (std::string problem = product_settings_problem(line.product); !problem.empty()) throw UsageError{problem};
    switch (line.command) {
      case Command::help:
        // A bare travek-pack is a command line without its command.
        std::fputs(usage_text(line.help_topic).c_str(), line.no_command ? stderr : stdout);
        return line.no_command ? 2 : 0;
      case Command::version:
        std::printf("%s\n", version_text().c_str());
        return 0;
      case Command::man_page:
        std::fputs(man_page_text().c_str(), stdout);
        return 0;
      case Command::completion:
        std::fputs(bash_completion_text().c_str(), stdout);
        return 0;
      case Command::build:
        return line.attached_data.empty() ? pack_folder(line, true) : build_from_attached_data(line);
      case Command::pack:
        return pack_folder(line, false);
      case Command::list:
        return list_entries(line);
      case Command::verify:
        return verify_attached_data(line);
      case Command::extract:
        return extract_entries(line);
    }
  } catch (const UsageError& error) {
    std::string help = error.command_word.empty() ? "--help" : error.command_word + " --help";
    std::fprintf(stderr, "travek-pack: %s (travek-pack %s shows the usage)\n", error.message.c_str(), help.c_str());
    return 2;
  } catch (const RefusedInput& error) {
    claim_interruption_report();
    std::fprintf(stderr, "travek-pack: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    // A PackError, or what the standard library throws (out of memory).
    claim_interruption_report();
    std::fprintf(stderr, "travek-pack: %s\n", error.what());
    return interruption_requested() ? interruption_exit_code() : 1;
  }
  return 1;
}
