/*
 * Turns an application folder into the ordered list of files to pack, and works out how long their
 * entry stream will be. collect_payload_files first resolves the main DLL to its entry name, then
 * lets FolderScan walk the tree and check names, sorts the result and brings the main DLL to the
 * front. Whatever cannot be packed ends the run with a PackError that carries the path concerned.
 */
#include "app_folder.h"

#include <algorithm>
#include <map>

#include "file_io.h"
#include "pack_error.h"
#include "pe_image.h"
#include "windows_names.h"

namespace fs = std::filesystem;

namespace {

std::string status_problem(FileKind kind) {
  switch (kind) {
    case FileKind::symbolic_link:
      return "a symbolic link (only regular files and directories can be packed)";
    case FileKind::missing:
      return "does not exist";
    default:
      return "a special file (only regular files and directories can be packed)";
  }
}

// Remembers every file and directory name in folded case, so that two that
// Windows would take for one are caught.
class CaseCollisionCheck {
 public:
  // The key is the folded name and the value the first spelling seen. With "Lib" stored, "lib"
  // finds the same key with another spelling and throws, while an identical spelling passes.
  void add(const std::u16string& name, const fs::path& source) {
    auto [place, inserted] = seen_.try_emplace(fold_letter_case(name), name, source);
    if (!inserted && place->second.first != name)
      throw PackError(source, "differs from " + path_text(place->second.second) +
                                  " only in letter case (the two would be one file on Windows)");
  }

 private:
  std::map<std::u16string, std::pair<std::u16string, fs::path>> seen_;
};

class FolderScan {
 public:
  // The prefix is the entry name of the directory being scanned, empty at the top. Below "bin",
  // the file "a.dll" becomes "bin\a.dll".
  void scan(const fs::path& directory, const std::u16string& prefix) {
    for (const FolderEntry& child : list_folder(directory)) {
      const fs::path& path = child.path;
      auto level = name_units(path.filename());
      if (!level) throw PackError(path, "the file name is not valid UTF-8");
      if (std::string problem = windows_level_name_problem(*level); !problem.empty())
        throw PackError(path, problem + " is not a valid Windows file name");
      std::u16string name = prefix.empty() ? *level : prefix + u'\\' + *level;
      // The limit counts the whole joined name, so a deep path can exceed it although each level
      // is short.
      if (name.size() > kMaxEntryNameUnits)
        throw PackError(path, "the name has " + std::to_string(name.size()) + " UTF-16 units, more than " +
                                  std::to_string(kMaxEntryNameUnits));
      // A directory gives no entry of its own, so an empty one leaves no trace in the list. Its
      // name still joins the case check, which catches "Lib\a" beside "lib\b".
      if (child.info.kind == FileKind::directory) {
        case_check_.add(name, path);
        scan(path, name);
      } else if (child.info.kind == FileKind::regular) {
        case_check_.add(name, path);
        files_.push_back({path, name, child.info.size});
      } else {
        throw PackError(path, "is " + status_problem(child.info.kind));
      }
    }
  }

  // Empties the scan, so it is good for one call after scan.
  std::vector<PayloadFile> take_files() { return std::move(files_); }

 private:
  CaseCollisionCheck case_check_;
  std::vector<PayloadFile> files_;
};

// The main DLL as a name in the entry stream, after checking that it is a
// PE DLL file inside the folder.
std::u16string main_dll_name(const fs::path& app_dir, const std::string& main_relative) {
  std::string spelled = main_relative;
  std::replace(spelled.begin(), spelled.end(), '\\', '/');
  // Normalising folds "bin/../app.dll" to "app.dll" and leaves ".." only at the front of a
  // relative path, so testing the first level below is enough to keep it inside the folder.
  fs::path relative = path_from_text(spelled).lexically_normal();
  fs::path shown = app_dir / path_from_text(spelled);
  if (spelled.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == ".." ||
      relative == ".")
    throw PackError(app_dir, "--main \"" + main_relative +
                                 "\": the main DLL must be a file below the application folder");
  FileKind kind = file_info(app_dir / relative).kind;
  if (kind == FileKind::missing) throw PackError(shown, "the main DLL does not exist");
  if (kind != FileKind::regular)
    throw PackError(shown, "the main DLL is not a regular file (it is " +
                               (kind == FileKind::directory ? std::string("a directory") : status_problem(kind)) +
                               ")");
  if (!is_pe_dll_file(app_dir / relative))
    throw PackError(shown, "the main DLL is not a PE DLL image (MZ, PE header, DLL flag)");
  // Built in the form FolderScan gives its names, so that the two can be compared directly.
  std::u16string name;
  for (const auto& level : relative) {
    auto units = name_units(level);
    if (!units) throw PackError(shown, "the file name is not valid UTF-8");
    if (!name.empty()) name += u'\\';
    name += *units;
  }
  return name;
}

}  // namespace

std::vector<PayloadFile> collect_payload_files(const fs::path& app_dir, const std::string& main_relative) {
  FileKind kind = file_info(app_dir, true).kind;
  if (kind == FileKind::missing) throw PackError(app_dir, "the application folder does not exist");
  if (kind != FileKind::directory) throw PackError(app_dir, "the application folder is not a directory");
  std::u16string main_name = main_dll_name(app_dir, main_relative);

  FolderScan scan;
  scan.scan(app_dir, u"");
  std::vector<PayloadFile> files = scan.take_files();
  // A fixed order, whatever the directory listing gives: UTF-16 code units.
  std::sort(files.begin(), files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
  // The comparison is exact: on a file system that ignores case, a --main in other letter case
  // passes the earlier checks and is refused here.
  auto main = std::find_if(files.begin(), files.end(), [&](const PayloadFile& f) { return f.name == main_name; });
  if (main == files.end())
    throw PackError(app_dir / path_from_text(main_relative), "the main DLL is not among the application folder's files");
  // Moves one element and keeps the others sorted: a, b, main, d becomes main, a, b, d.
  std::rotate(files.begin(), main, main + 1);
  return files;
}

uint64_t entry_stream_size(const std::vector<PayloadFile>& files) {
  uint64_t total = 2;  // the terminator
  // Each entry is its name with a NUL at two bytes a unit, an 8-byte size and the data. "a.dll"
  // with 100 bytes takes 6 * 2 + 8 + 100 = 120, so alone it makes a stream of 122.
  for (const auto& file : files) total += (file.name.size() + 1) * 2 + 8 + file.size;
  return total;
}
