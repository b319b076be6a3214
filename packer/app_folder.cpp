#include "app_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "dll_image.h"
#include "exclude_patterns.h"
#include "file_io.h"
#include "pack_error.h"
#include "warning.h"
#include "windows_names.h"

namespace fs = std::filesystem;

namespace {

// The warning about empty folders names this many and counts the rest.
constexpr size_t kMaxNamedEmptyFolders = 10;

std::string status_problem(fs::file_type type) {
  switch (type) {
    case fs::file_type::not_found:
      return "does not exist";
    default:
      return "a special file (only regular files and directories can be packed)";
  }
}

// A file's identity on this machine, to know a folder or the output again
// whatever path leads to it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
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
      throw PackError(source, "differs from " + place->second.second.string() +
                                  " only in letter case (the two would be one file on Windows)");
  }

 private:
  std::map<std::u16string, std::pair<std::u16string, fs::path>> seen_;
};

// Walks APPDIR: follows symbolic links to what they name, leaves out the
// output and what --exclude matches, and notes the folders that hold nothing.
class FolderScan {
 public:
  FolderScan(const fs::path& app_dir, const FolderOptions& options)
      : real_app_dir_(fs::canonical(app_dir)), options_(options), excludes_(options.excludes) {
    if (options.output) output_ = identity_of(*options.output);
  }

  // Returns whether the folder holds anything: a file, or an item left out on purpose.
  bool scan(const fs::path& directory, const std::u16string& prefix, const std::string& relative) {
    std::optional<FileIdentity> self = identity_of(directory);
    if (self && std::find(open_folders_.begin(), open_folders_.end(), *self) != open_folders_.end())
      throw PackError(directory, "a symbolic link loop: it leads back to a folder that holds it");
    if (self) open_folders_.push_back(*self);
    std::vector<fs::directory_entry> children;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) children.push_back(*it);
    if (error) throw PackError(directory, "cannot read the directory: " + error.message());
    bool holds_anything = false;
    for (const auto& child : children) {
      const fs::path& path = child.path();
      std::string level_bytes = path.filename().string();
      std::string child_relative = relative.empty() ? level_bytes : relative + '/' + level_bytes;
      // Left out before any check, so that a pattern can also pass over what
      // could not be packed.
      std::error_code ignored;
      if (excludes_.match(child_relative, fs::is_directory(path, ignored)) ||
          (output_ && identity_of(path) == output_)) {
        holds_anything = true;
        continue;
      }
      fs::file_type type = followed_type(path);
      auto level = utf8_to_utf16(level_bytes);
      if (!level) throw PackError(path, "the file name is not valid UTF-8");
      if (std::string problem = windows_level_name_problem(*level); !problem.empty())
        throw PackError(path, problem + " is not a valid Windows file name");
      std::u16string name = prefix.empty() ? *level : prefix + u'\\' + *level;
      if (name.size() > kMaxEntryNameUnits)
        throw PackError(path, "the path inside the application folder is too long for the launcher: " +
                                  std::to_string(name.size()) + " UTF-16 units, more than " +
                                  std::to_string(kMaxEntryNameUnits));
      if (type == fs::file_type::directory) {
        case_check_.add(name, path);
        size_t empties_before = empty_folders_.size();
        if (scan(path, name, child_relative)) {
          holds_anything = true;
        } else {
          // Only the outermost of nested empty folders is named.
          empty_folders_.resize(empties_before);
          empty_folders_.push_back(child_relative);
        }
      } else if (type == fs::file_type::regular) {
        case_check_.add(name, path);
        uintmax_t size = fs::file_size(path, error);
        if (error) throw PackError(path, "cannot examine: " + error.message());
        files_.push_back({path, name, static_cast<uint64_t>(size)});
        holds_anything = true;
      } else {
        throw PackError(path, "is " + status_problem(type));
      }
    }
    if (self) open_folders_.pop_back();
    return holds_anything;
  }

  std::vector<PayloadFile> take_files() { return std::move(files_); }
  const std::vector<std::string>& empty_folders() const { return empty_folders_; }
  const ExcludePatterns& excludes() const { return excludes_; }

 private:
  // The type of what the path names, through any symbolic links, after the
  // checks on where a link leads.
  fs::file_type followed_type(const fs::path& path) const {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    if (error) throw PackError(path, "cannot examine: " + error.message());
    if (status.type() != fs::file_type::symlink) return status.type();
    fs::path target = fs::canonical(path, error);
    if (error == std::errc::too_many_symbolic_link_levels)
      throw PackError(path, "a symbolic link loop: the links lead round in a circle");
    if (error == std::errc::no_such_file_or_directory)
      throw PackError(path,
                      "a symbolic link to nothing (\"" + fs::read_symlink(path, error).string() + "\" does not exist)");
    if (error) throw PackError(path, "cannot follow the symbolic link: " + error.message());
    if (!options_.follow_outside && !is_inside(target, real_app_dir_))
      throw PackError(path, "a symbolic link that leads outside the application folder, to " + target.string() +
                                " (--follow-outside packs it)");
    return fs::status(target, error).type();
  }

  fs::path real_app_dir_;
  const FolderOptions& options_;
  ExcludePatterns excludes_;
  std::optional<FileIdentity> output_;
  std::vector<FileIdentity> open_folders_;  // the folders from APPDIR down to the one being read
  CaseCollisionCheck case_check_;
  std::vector<PayloadFile> files_;
  std::vector<std::string> empty_folders_;
};

// The main DLL as a name in the entry stream, after checking that it is a
// file inside the folder that the launcher can start.
std::u16string main_dll_name(const fs::path& app_dir, const std::string& main_relative) {
  std::string spelled = main_relative;
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  fs::path relative = fs::path(spelled).lexically_normal();
  fs::path shown = app_dir / spelled;
  if (spelled.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." ||
      relative == ".")
    throw PackError(app_dir, "--main \"" + main_relative +
                                 "\": the main DLL must be a file below the application folder");
  std::error_code error;
  fs::file_status status = fs::status(app_dir / relative, error);
  if (status.type() == fs::file_type::not_found) throw PackError(shown, "the main DLL does not exist");
  if (status.type() != fs::file_type::regular)
    throw PackError(shown, "the main DLL is not a regular file (it is " +
                               (status.type() == fs::file_type::directory ? std::string("a directory")
                                                                          : status_problem(status.type())) +
                               ")");
  MappedFile main_dll(app_dir / relative);
  if (std::string problem = main_dll_problem(main_dll.bytes()); !problem.empty())
    throw PackError(shown, "the main DLL " + problem);
  std::u16string name;
  for (const auto& level : relative) {
    auto units = utf8_to_utf16(level.string());
    if (!units) throw PackError(shown, "the file name is not valid UTF-8");
    if (!name.empty()) name += u'\\';
    name += *units;
  }
  return name;
}

}  // namespace

std::vector<PayloadFile> collect_payload_files(const fs::path& app_dir, const std::string& main_relative,
                                               const FolderOptions& options) {
  std::error_code error;
  if (!fs::exists(app_dir, error)) throw PackError(app_dir, "the application folder does not exist");
  if (!fs::is_directory(app_dir, error)) throw PackError(app_dir, "the application folder is not a directory");
  std::u16string main_name = main_dll_name(app_dir, main_relative);

  FolderScan scan(app_dir, options);
  std::string main_spelled = main_relative;
  std::replace(main_spelled.begin(), main_spelled.end(), '\\', '/');
  fs::path main_path = fs::path(main_spelled).lexically_normal();
  // The main DLL, or a folder above it, may be what a pattern leaves out.
  fs::path above;
  for (const auto& level : main_path) {
    above /= level;
    if (const std::string* pattern = scan.excludes().match(above.string(), above != main_path))
      throw PackError(app_dir / main_relative, "the main DLL is left out by --exclude \"" + *pattern + "\"");
  }
  scan.scan(app_dir, u"", "");
  std::vector<PayloadFile> files = scan.take_files();
  // A fixed order, whatever the directory listing gives: UTF-16 code units.
  std::sort(files.begin(), files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  auto main = std::find_if(files.begin(), files.end(), [&](const PayloadFile& f) { return f.name == main_name; });
  if (main == files.end())
    throw PackError(app_dir / main_relative, "the main DLL is not among the application folder's files");
  std::rotate(files.begin(), main, main + 1);

  std::vector<std::string> empty = scan.empty_folders();
  std::sort(empty.begin(), empty.end());
  if (!empty.empty()) {
    std::string names;
    for (size_t i = 0; i < empty.size() && i < kMaxNamedEmptyFolders; ++i) names += (i ? ", " : "") + empty[i];
    if (empty.size() > kMaxNamedEmptyFolders)
      names += " and " + std::to_string(empty.size() - kMaxNamedEmptyFolders) + " more";
    print_warning(
        app_dir.string() + ": " +
        (empty.size() == 1 ? std::string("1 empty folder is") : std::to_string(empty.size()) + " empty folders are") +
        " left out, since only folders that hold files travel: " + names);
  }
  return files;
}

uint64_t entry_stream_size(const std::vector<PayloadFile>& files) {
  uint64_t total = 2;  // the terminator
  for (const auto& file : files) total += (file.name.size() + 1) * 2 + 8 + file.size;
  return total;
}
