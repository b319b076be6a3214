#include "app_folder.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "pack_error.h"
#include "dll_image.h"
#include "file_io.h"
#include "windows_names.h"

namespace fs = std::filesystem;

namespace {

std::string status_problem(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink:
      return "a symbolic link (only regular files and directories can be packed)";
    case fs::file_type::not_found:
      return "does not exist";
    default:
      return "a special file (only regular files and directories can be packed)";
  }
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

class FolderScan {
 public:
  void scan(const fs::path& directory, const std::u16string& prefix) {
    std::vector<fs::directory_entry> children;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) children.push_back(*it);
    if (error) throw PackError(directory, "cannot read the directory: " + error.message());
    for (const auto& child : children) {
      const fs::path& path = child.path();
      std::string level_bytes = path.filename().string();
      auto level = utf8_to_utf16(level_bytes);
      if (!level) throw PackError(path, "the file name is not valid UTF-8");
      if (std::string problem = windows_level_name_problem(*level); !problem.empty())
        throw PackError(path, problem + " is not a valid Windows file name");
      std::u16string name = prefix.empty() ? *level : prefix + u'\\' + *level;
      if (name.size() > kMaxEntryNameUnits)
        throw PackError(path, "the name has " + std::to_string(name.size()) + " UTF-16 units, more than " +
                                  std::to_string(kMaxEntryNameUnits));
      fs::file_status status = fs::symlink_status(path, error);
      if (error) throw PackError(path, "cannot examine: " + error.message());
      if (status.type() == fs::file_type::directory) {
        case_check_.add(name, path);
        scan(path, name);
      } else if (status.type() == fs::file_type::regular) {
        case_check_.add(name, path);
        uintmax_t size = fs::file_size(path, error);
        if (error) throw PackError(path, "cannot examine: " + error.message());
        files_.push_back({path, name, static_cast<uint64_t>(size)});
      } else {
        throw PackError(path, "is " + status_problem(status.type()));
      }
    }
  }

  std::vector<PayloadFile> take_files() { return std::move(files_); }

 private:
  CaseCollisionCheck case_check_;
  std::vector<PayloadFile> files_;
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
  fs::file_status status = fs::symlink_status(app_dir / relative, error);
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

std::vector<PayloadFile> collect_payload_files(const fs::path& app_dir, const std::string& main_relative) {
  std::error_code error;
  if (!fs::exists(app_dir, error)) throw PackError(app_dir, "the application folder does not exist");
  if (!fs::is_directory(app_dir, error)) throw PackError(app_dir, "the application folder is not a directory");
  std::u16string main_name = main_dll_name(app_dir, main_relative);

  FolderScan scan;
  scan.scan(app_dir, u"");
  std::vector<PayloadFile> files = scan.take_files();
  // A fixed order, whatever the directory listing gives: UTF-16 code units.
  std::sort(files.begin(), files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  auto main = std::find_if(files.begin(), files.end(), [&](const PayloadFile& f) { return f.name == main_name; });
  if (main == files.end())
    throw PackError(app_dir / main_relative, "the main DLL is not among the application folder's files");
  std::rotate(files.begin(), main, main + 1);
  return files;
}

uint64_t entry_stream_size(const std::vector<PayloadFile>& files) {
  uint64_t total = 2;  // the terminator
  for (const auto& file : files) total += (file.name.size() + 1) * 2 + 8 + file.size;
  return total;
}
