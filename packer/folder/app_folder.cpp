#include "packer/folder/app_folder.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "format/attached_data.h"
#include "packer/folder/exclude_patterns.h"
#include "packer/folder/windows_names.h"
#include "packer/pe/dll.h"
#include "packer/pe/image.h"
#include "packer/pe/main_kind.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/warning.h"

namespace fs = std::filesystem;

namespace {

// The warning about empty folders names this many and counts the rest.
constexpr size_t kMaxNamedEmptyFolders = 10;

std::string status_problem(FileKind kind) {
  switch (kind) {
    case FileKind::missing:
      return "does not exist";
    default:
      return "a special file (only regular files and directories can be packed)";
  }
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_end] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// Remembers every file and directory name in folded case, so that two that
// Windows would take for one are caught.
class CaseCollisionCheck {
 public:
  void add(const std::u16string& name, const fs::path& source) {
    auto [place, inserted] = seen_.try_emplace(fold_letter_case(name), name, source);
    if (!inserted && place->second.first != name)
      throw PackError(source, "differs from " + path_text(place->second.second) +
                                  " only in letter case (the two would be one file on Windows)");
  }

 private:
  std::map<std::u16string, std::pair<std::u16string, fs::path>> seen_;
};

// Walks APPDIR: follows symbolic links to what they name, leaves out the
// output and what --exclude matches, and notes the folders that hold nothing.
class FolderScan {
 public:
  FolderScan(const fs::path& app_dir, const FolderOptions& options) : options_(options), excludes_(options.excludes) {
    ResolvedPath real = resolve_path(app_dir);
    if (real.outcome != ResolvedPath::Outcome::resolved)
      throw PackError(app_dir, "cannot follow the path to the application folder" +
                                   (real.problem.empty() ? std::string() : ": " + real.problem));
    real_app_dir_ = real.path;
    // An output that cannot be reached yet is not in the folder either.
    if (std::optional<FileIdentity> identity = options.output ? file_identity(*options.output) : std::nullopt) {
      FileInfo info = file_info(*options.output, true);
      if (info.kind == FileKind::regular) output_ = {identity, info.size};
    }
  }

  // Returns whether the folder holds anything: a file, or an item left out on purpose.
  bool scan(const fs::path& directory, const std::u16string& prefix, const std::string& relative) {
    std::optional<FileIdentity> self = file_identity(directory);
    if (self && std::find(open_folders_.begin(), open_folders_.end(), *self) != open_folders_.end())
      throw PackError(directory, "a symbolic link loop: it leads back to a folder that holds it");
    if (self) open_folders_.push_back(*self);
    bool holds_anything = false;
    for (const FolderEntry& child : list_folder(directory)) {
      const fs::path& path = child.path;
      std::string level_text = path_text(path.filename());
      std::string child_relative = relative.empty() ? level_text : relative + '/' + level_text;
      // Left out before any check, so that a pattern can also pass over what
      // could not be packed.
      const std::string* excluded_by = excludes_.match(child_relative, names_a_directory(child));
      if (excluded_by) matched_patterns_.insert(*excluded_by);
      if (excluded_by || is_the_output(child)) {
        holds_anything = true;
        continue;
      }
      FileInfo info = followed_info(child);
      auto level = name_units(path.filename());
      if (!level) throw PackError(path, "the file name is not valid UTF-8");
      if (std::string problem = windows_level_name_problem(*level); !problem.empty())
        throw PackError(path, problem + " is not a valid Windows file name");
      std::u16string name = prefix.empty() ? *level : prefix + u'\\' + *level;
      if (name.size() > kMaxEntryNameUnits)
        throw PackError(path, "the path inside the application folder is too long for the launcher: " +
                                  std::to_string(name.size()) + " UTF-16 units, more than " +
                                  std::to_string(kMaxEntryNameUnits));
      if (info.kind == FileKind::directory) {
        case_check_.add(name, path);
        size_t empties_before = empty_folders_.size();
        if (scan(path, name, child_relative)) {
          holds_anything = true;
        } else {
          // Only the outermost of nested empty folders is named.
          empty_folders_.resize(empties_before);
          empty_folders_.push_back(child_relative);
        }
      } else if (info.kind == FileKind::regular) {
        case_check_.add(name, path);
        files_.push_back({path, name, info.size});
        holds_anything = true;
      } else {
        throw PackError(path, "is " + status_problem(info.kind));
      }
    }
    if (self) open_folders_.pop_back();
    return holds_anything;
  }

  std::vector<PayloadFile> take_files() { return std::move(files_); }
  const std::vector<std::string>& empty_folders() const { return empty_folders_; }
  const ExcludePatterns& excludes() const { return excludes_; }
  bool pattern_matched(const std::string& pattern) const { return matched_patterns_.contains(pattern); }

 private:
  // Whether a pattern ending in a slash can match: the entry is a folder, or
  // a link that leads to one.
  static bool names_a_directory(const FolderEntry& entry) {
    if (entry.info.kind != FileKind::symbolic_link) return entry.info.kind == FileKind::directory;
    ResolvedPath target = resolve_path(entry.path);
    return target.outcome == ResolvedPath::Outcome::resolved && file_info(target.path).kind == FileKind::directory;
  }

  // The output is a regular file: only an entry of its size, or a link, is
  // asked for its identity.
  bool is_the_output(const FolderEntry& entry) const {
    if (!output_ || !output_->identity) return false;
    if (entry.info.kind == FileKind::regular && entry.info.size != output_->size) return false;
    if (entry.info.kind != FileKind::regular && entry.info.kind != FileKind::symbolic_link) return false;
    return file_identity(entry.path) == output_->identity;
  }

  // What the entry names, through any symbolic links, after the checks on
  // where a link leads.
  FileInfo followed_info(const FolderEntry& entry) const {
    const fs::path& path = entry.path;
    if (entry.info.kind != FileKind::symbolic_link) return entry.info;
    ResolvedPath target = resolve_path(path);
    switch (target.outcome) {
      case ResolvedPath::Outcome::loop:
        throw PackError(path, "a symbolic link loop: the links lead round in a circle");
      case ResolvedPath::Outcome::missing: {
        std::optional<std::string> text = link_text(path);
        throw PackError(path, "a symbolic link to nothing (" + (text ? "\"" + *text + "\" does not exist)"
                                                                     : std::string("what it names does not exist)")));
      }
      case ResolvedPath::Outcome::failed:
        throw PackError(path, "cannot follow the symbolic link: " + target.problem);
      case ResolvedPath::Outcome::resolved:
        break;
    }
    if (!options_.follow_outside && !is_inside(target.path, real_app_dir_))
      throw PackError(path, "a symbolic link that leads outside the application folder, to " + path_text(target.path) +
                                " (--follow-outside packs it)");
    return file_info(target.path);
  }

  struct OutputFileSeen {
    std::optional<FileIdentity> identity;
    uint64_t size = 0;
  };

  fs::path real_app_dir_;
  const FolderOptions& options_;
  ExcludePatterns excludes_;
  std::optional<OutputFileSeen> output_;
  std::vector<FileIdentity> open_folders_;  // the folders from APPDIR down to the one being read
  CaseCollisionCheck case_check_;
  std::vector<PayloadFile> files_;
  std::vector<std::string> empty_folders_;
  std::set<std::string> matched_patterns_;  // the --exclude patterns that left something out
};

// A main program: an x86-64 program of the GUI or the console subsystem,
// which the launcher starts from the folder. Throws PackError naming it and
// why not.
std::string main_program_problem(const pe::Image& image) {
  std::optional<uint16_t> subsystem = pe::program_subsystem(image.bytes());
  if (image.machine() != pe::kMachineAmd64 || !image.is_pe32_plus())
    return "the main program is a program for " + machine_name(image.machine()) +
           "; the launcher starts only x86-64 programs";
  if (!subsystem || (*subsystem != pe::kSubsystemGui && *subsystem != pe::kSubsystemConsole))
    return "the main program is a program of subsystem " + (subsystem ? std::to_string(*subsystem) : std::string("?")) +
           ", not a Windows GUI or console program (subsystem 2 or 3)";
  return {};
}

// The launcher starts the main DLL: it must be an x86-64 DLL that exports
// run_code; or the main program, told apart by its image. In plain words why
// not, naming which of the two it is, or nothing. program tells which it is.
std::string main_file_problem(std::span<const uint8_t> bytes, bool* program = nullptr) {
  std::string problem;
  if (program) *program = false;
  try {
    std::optional<pe::Image> image = pe::Image::parse(bytes);
    if (!image) {
      problem = "the main DLL is not a Windows DLL";
    } else if (!image->is_dll()) {
      if (program) *program = true;
      problem = main_program_problem(*image);
    } else if (image->machine() != pe::kMachineAmd64 || !image->is_pe32_plus()) {
      problem = "the main DLL is a DLL for " + machine_name(image->machine()) + "; the launcher loads only x86-64 DLLs";
    } else {
      std::vector<std::string> exports = exported_names(*image);
      if (std::find(exports.begin(), exports.end(), "run_code") == exports.end())
        problem = "the main DLL does not export run_code, the function the launcher calls";
    }
  } catch (const pe::FormatError& error) {
    problem = std::string("the main DLL is a damaged DLL: its exports cannot be read (") + error.what() + ")";
  }
  return problem;
}

// A mingw-w64 build names its DLL libNAME.dll: the DLLs below APPDIR that
// could be the main DLL, for the line that refuses the one --main names.
std::string main_dll_candidates(const fs::path& app_dir, const fs::path& refused) {
  constexpr size_t kMostNamed = 5;
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(app_dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    std::string name = path_text(it->path().filename());
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.ends_with(".dll") || !it->is_regular_file(error) || it->file_size(error) < 64 || it->path() == refused)
      continue;
    MappedFile dll(it->path());
    bool program = false;
    if (!main_file_problem(dll.bytes(), &program).empty() || program) continue;
    std::string below = path_text(it->path().lexically_relative(app_dir));
    std::replace(below.begin(), below.end(), '\\', '/');
    found.push_back(below);
  }
  std::sort(found.begin(), found.end());
  if (found.empty()) return "; no DLL in the folder exports run_code";
  std::string text = "; the DLLs in the folder that export run_code: ";
  for (size_t i = 0; i < found.size() && i < kMostNamed; ++i) text += (i ? ", " : "") + found[i];
  if (found.size() > kMostNamed) text += " and " + std::to_string(found.size() - kMostNamed) + " more";
  return text + " (--main " + found[0] + ")";
}

// The main DLL as a name in the entry stream, after checking that it is a
// file inside the folder that the launcher can start.
std::u16string main_dll_name(const fs::path& app_dir, const std::string& main_relative) {
  std::string spelled = main_relative;
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  fs::path relative = path_from_text(spelled).lexically_normal();
  fs::path shown = app_dir / path_from_text(spelled);
  if (spelled.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." || relative == ".")
    throw PackError(app_dir, "--main \"" + main_relative +
                                 "\": the main DLL must be a file below the application folder (a path relative to "
                                 "it, or an absolute path inside it)");
  FileKind kind = file_info(app_dir / relative, true).kind;
  if (kind == FileKind::missing)
    throw PackError(shown, "the main DLL does not exist" + main_dll_candidates(app_dir, app_dir / relative));
  if (kind != FileKind::regular)
    throw PackError(shown, "the main DLL is not a regular file (it is " +
                               (kind == FileKind::directory ? std::string("a directory") : status_problem(kind)) + ")" +
                               main_dll_candidates(app_dir, app_dir / relative));
  MappedFile main_dll(app_dir / relative);
  if (std::string problem = main_file_problem(main_dll.bytes()); !problem.empty())
    throw PackError(shown, problem + main_dll_candidates(app_dir, app_dir / relative));
  std::u16string name;
  for (const auto& level : relative) {
    auto units = name_units(level);
    if (!units) throw PackError(shown, "the file name is not valid UTF-8");
    if (!name.empty()) name += u'\\';
    name += *units;
  }
  return name;
}

// --main may name the DLL by an absolute path inside APPDIR: the path below
// APPDIR, levels joined by '/'. Anything else is returned as given.
std::string main_below_folder(const fs::path& app_dir, const std::string& main) {
  std::string spelled = main;
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  fs::path file = path_from_text(spelled).lexically_normal();
  if (!file.is_absolute()) return main;
  auto below = [](const fs::path& path, fs::path folder) -> std::optional<fs::path> {
    if (folder.filename().empty()) folder = folder.parent_path();
    fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
    return relative;
  };
  std::optional<fs::path> relative = below(file, fs::absolute(app_dir).lexically_normal());
  // Through symbolic links: both folders as the system resolves them.
  if (!relative) {
    ResolvedPath folder = resolve_path(app_dir), parent = resolve_path(file.parent_path());
    if (folder.outcome == ResolvedPath::Outcome::resolved && parent.outcome == ResolvedPath::Outcome::resolved)
      relative = below(parent.path / file.filename(), folder.path);
  }
  return relative ? path_text(*relative) : main;
}

}  // namespace

std::vector<PayloadFile> collect_payload_files(const fs::path& app_dir, const std::string& main_spelled_given,
                                               const FolderOptions& options) {
  FileKind kind = file_info(app_dir, true).kind;
  if (kind == FileKind::missing) throw PackError(app_dir, "the application folder does not exist");
  if (kind != FileKind::directory) throw PackError(app_dir, "the application folder is not a directory");
  const std::string main_relative = main_below_folder(app_dir, main_spelled_given);
  // Without a main DLL (list --imports of a folder) the files are only sorted.
  bool main_given = !main_relative.empty();
  std::u16string main_name = main_given ? main_dll_name(app_dir, main_relative) : std::u16string();

  FolderScan scan(app_dir, options);
  std::string main_spelled = main_relative;
  std::replace(main_spelled.begin(), main_spelled.end(), '\\', '/');
  fs::path main_path = path_from_text(main_spelled).lexically_normal();
  // The main DLL, or a folder above it, may be what a pattern leaves out.
  std::string above;  // levels joined by slashes, as patterns are written
  size_t levels_left = main_given ? std::distance(main_path.begin(), main_path.end()) : 0;
  for (const auto& level : main_given ? main_path : fs::path()) {
    if (!above.empty()) above += '/';
    above += path_text(level);
    if (const std::string* pattern = scan.excludes().match(above, --levels_left > 0))
      throw PackError(app_dir / path_from_text(main_relative),
                      "the main DLL is left out by --exclude \"" + *pattern + "\"");
  }
  scan.scan(app_dir, u"", "");
  std::vector<PayloadFile> files = scan.take_files();
  // A fixed order, whatever the directory listing gives: UTF-16 code units.
  std::sort(files.begin(), files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  if (main_given) {
    auto main = std::find_if(files.begin(), files.end(), [&](const PayloadFile& f) { return f.name == main_name; });
    if (main == files.end())
      throw PackError(app_dir / path_from_text(main_relative),
                      "the main DLL is not among the application folder's files");
    std::rotate(files.begin(), main, main + 1);
  }

  std::vector<std::string> empty = scan.empty_folders();
  std::sort(empty.begin(), empty.end());
  if (!empty.empty()) {
    std::string names;
    for (size_t i = 0; i < empty.size() && i < kMaxNamedEmptyFolders; ++i) names += (i ? ", " : "") + empty[i];
    if (empty.size() > kMaxNamedEmptyFolders)
      names += " and " + std::to_string(empty.size() - kMaxNamedEmptyFolders) + " more";
    print_warning(
        path_text(app_dir) + ": " +
        (empty.size() == 1 ? std::string("1 empty folder is") : std::to_string(empty.size()) + " empty folders are") +
        " left out, since only folders that hold files travel: " + names);
  }
  // A pattern that leaves out nothing is most likely mistyped.
  for (const std::string& pattern : options.excludes)
    if (!scan.pattern_matched(pattern))
      print_warning(path_text(app_dir) + ": --exclude \"" + pattern + "\" matched nothing in the application folder");
  return files;
}

uint64_t entry_stream_size(const std::vector<PayloadFile>& files) {
  uint64_t total = kEntryStreamTerminatorBytes;
  for (const auto& file : files) total += (file.name.size() + 1) * kEntryNameUnitBytes + kEntrySizeBytes + file.size;
  return total;
}
