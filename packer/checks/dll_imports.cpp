#include "packer/checks/dll_imports.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>

#include "packer/attached_data/inspection.h"
#include "packer/folder/windows_names.h"
#include "packer/pe/dll.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"
#include "packer/system/warning.h"

namespace fs = std::filesystem;

namespace {

// Beyond this many unresolved imports the rest is summed up in one line.
constexpr size_t kMaxImportWarnings = 10;
// A DLL gets the note on its debug data when that is more than half of it
// and at least this much: below it the saving is not worth a line.
constexpr uint64_t kMinDebugDataNoteBytes = 1 << 20;

// The DLLs of mingw-w64's compilers that a program built with them imports
// unless it is linked statically.
constexpr const char* kMingwRuntimeDlls[] = {
    "libatomic-1.dll",   "libgcc_s_seh-1.dll", "libgfortran-5.dll", "libgomp-1.dll",
    "libquadmath-0.dll", "libssp-0.dll",       "libstdc++-6.dll",   "libwinpthread-1.dll",
};
// Where Debian's mingw-w64 packages keep them: the compiler's folders (one
// per version and thread model) and the run-time's own folder.
constexpr const char* kDebianMingwCompilerFolders = "/usr/lib/gcc/x86_64-w64-mingw32";
constexpr const char* kDebianMingwRuntimeFolder = "/usr/x86_64-w64-mingw32/lib";

std::u16string folder_of(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : name.substr(0, slash);
}

std::u16string file_name_of(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

std::u16string joined(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() ? name : folder + u'\\' + name;
}

// A name with a path in it is not looked up in folders.
std::optional<std::u16string> plain_dll_name(const std::string& dll) {
  auto units = utf8_to_utf16(dll);
  if (!units || units->empty() || units->find_first_of(u"\\/:") != std::u16string::npos) return std::nullopt;
  return units;
}

bool is_mingw_runtime_dll(const std::string& dll) {
  std::u16string folded = fold_letter_case(utf8_to_utf16(dll).value_or(u""));
  return std::any_of(std::begin(kMingwRuntimeDlls), std::end(kMingwRuntimeDlls),
                     [&](const char* name) { return fold_letter_case(*utf8_to_utf16(name)) == folded; });
}

// The folders of a Debian mingw-w64 install on this machine that hold the DLL.
std::vector<std::string> debian_mingw_folders_with(const std::string& dll) {
  // Spelled as Debian's paths, with slashes, whatever system the packer runs on.
  std::vector<std::string> candidates;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kDebianMingwCompilerFolders, error))
    candidates.push_back(std::string(kDebianMingwCompilerFolders) + "/" + path_text(entry.path().filename()));
  std::sort(candidates.begin(), candidates.end());
  candidates.push_back(kDebianMingwRuntimeFolder);
  // Debian's names are in lower case, as the import tables spell them.
  std::string lower = dll;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::vector<std::string> found;
  for (const std::string& folder : candidates)
    if (fs::is_regular_file(path_from_text(folder + "/" + lower), error)) found.push_back(folder);
  return found;
}

std::string entry_text(const std::u16string& name) { return utf16_to_utf8(name); }

// The words after "imports X, which is " for an import found nowhere.
std::string missing_import_text(const ImportLookup& lookup, const std::u16string& importer, const std::string& dll,
                                WindowsVersion windows) {
  std::vector<std::u16string> elsewhere = lookup.elsewhere(importer, dll);
  if (!elsewhere.empty()) {
    std::u16string folder = folder_of(elsewhere[0]);
    return "in " + entry_text(folder) + "\\ of the application folder, and the loader does not look there: it looks " +
           "beside the DLL that imports it, beside the main DLL and in the top folder";
  }
  std::string text = "neither in the application folder nor a DLL that " + windows_range_text(windows) + " has";
  if (is_mingw_runtime_dll(dll)) {
    std::vector<std::string> folders = debian_mingw_folders_with(dll);
    std::string where;
    for (size_t i = 0; i < folders.size(); ++i) where += (i ? " or " : "") + folders[i];
    text += "; it is a mingw-w64 run-time DLL" +
            (where.empty() ? "" : " (Debian's mingw-w64 keeps it in " + where + ")") +
            ": --search-dir DIR takes it in, or link with -static-libgcc -static-libstdc++ (and -static for "
            "libwinpthread-1.dll)";
  }
  return text;
}

// A search folder's files by folded name, read once.
class SearchFolders {
 public:
  explicit SearchFolders(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
      FileKind kind = file_info(folder, true).kind;
      if (kind == FileKind::missing) throw PackError(folder, "the --search-dir folder does not exist");
      if (kind != FileKind::directory) throw PackError(folder, "the --search-dir folder is not a directory");
      std::map<std::u16string, fs::path> files;
      for (const FolderEntry& entry : list_folder(folder)) {
        auto units = name_units(entry.path.filename());
        if (units) files.emplace(fold_letter_case(*units), entry.path);
      }
      folders_.push_back(std::move(files));
    }
  }

  // The first search folder's file of that name that is an x86-64 DLL.
  std::optional<fs::path> find(const std::u16string& dll) const {
    std::u16string folded = fold_letter_case(dll);
    for (const auto& files : folders_) {
      auto place = files.find(folded);
      if (place == files.end() || file_info(place->second, true).kind != FileKind::regular) continue;
      MappedFile mapped(place->second);
      try {
        std::optional<pe::Image> image = pe::Image::parse(mapped.bytes());
        if (image && image->is_dll() && image->machine() == pe::kMachineAmd64) return place->second;
      } catch (const pe::FormatError&) {
        // Not a DLL this payload can use; another folder may hold one.
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::map<std::u16string, fs::path>> folders_;
};

// The main DLL first, the rest in the order of their UTF-16 names.
void sort_payload(std::vector<PayloadFile>& files, bool main_known) {
  auto rest = files.begin() + (main_known && !files.empty() ? 1 : 0);
  std::sort(rest, files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
}

struct WalkedDll {
  PayloadDll dll;
  fs::path source;
  uint64_t size = 0;
  uint64_t debug_bytes = 0;
};

// Resolves every DLL of the files, taking in what the search folders hold.
ImportCheckResult walk_payload_imports(std::vector<PayloadFile>& files, const ImportCheckOptions& options,
                                       std::vector<fs::path>& sources) {
  std::vector<std::u16string> names;
  for (const auto& file : files) names.push_back(file.name);
  ImportLookup lookup(names, options.windows, options.main_known);
  SearchFolders search(options.search_folders);
  ImportCheckResult result;
  std::deque<PayloadFile> queue(files.begin(), files.end());
  while (!queue.empty()) {
    PayloadFile file = std::move(queue.front());
    queue.pop_front();
    if (file.size < 64) continue;  // too small for any PE image
    MappedFile mapped(file.source);
    PayloadDll dll{file.name, {}, {}};
    try {
      std::optional<pe::Image> image = pe::Image::parse(mapped.bytes());
      // The main program's imports are resolved as a DLL's are.
      bool main_program = options.main_known && file.name == names.front() && image && !image->is_dll();
      if (!image || (!image->is_dll() && !main_program)) continue;
      uint64_t debug = debug_data_bytes(*image);
      if (debug * 2 > file.size && debug >= kMinDebugDataNoteBytes)
        result.debug_notes.push_back({file.name, file.size, debug});
      for (const std::string& name : imported_dll_names(*image)) {
        ResolvedImport found = lookup.resolve(file.name, name);
        std::optional<std::u16string> plain = plain_dll_name(name);
        if (found.source == ImportSource::missing && plain && lookup.elsewhere(file.name, name).empty()) {
          if (std::optional<fs::path> source = search.find(*plain)) {
            auto units = name_units(source->filename());
            std::u16string entry = joined(folder_of(file.name), units.value_or(*plain));
            lookup.add(entry);
            FileInfo info = file_info(*source, true);
            PayloadFile taken{*source, entry, info.size};
            files.push_back(taken);
            queue.push_back(taken);
            result.taken_in.push_back({entry, *source, file.name});
            found = lookup.resolve(file.name, name);
          }
        }
        dll.imports.push_back(found);
      }
    } catch (const pe::FormatError& error) {
      dll.problem = error.what();
    }
    sources.push_back(file.source);
    result.dlls.push_back(std::move(dll));
  }
  sort_payload(files, options.main_known);

  for (size_t i = 0; i < result.dlls.size(); ++i) {
    const PayloadDll& dll = result.dlls[i];
    std::string importer = path_text(sources[i]);
    if (!dll.problem.empty())
      result.problems.push_back(importer + ": the list of DLLs it imports cannot be read (" + dll.problem + ")");
    for (const ResolvedImport& found : dll.imports)
      if (found.source == ImportSource::missing)
        result.problems.push_back(importer + ": imports " + found.dll + ", which is " +
                                  missing_import_text(lookup, dll.name, found.dll, options.windows));
  }
  return result;
}

std::string where_found(const ResolvedImport& found) {
  switch (found.source) {
    case ImportSource::payload:
      return entry_text(found.entry);
    case ImportSource::windows:
      return "Windows";
    case ImportSource::api_set:
      return "Windows (API set)";
    case ImportSource::missing:
      break;
  }
  return "NOT FOUND";
}

// The listing of list --imports; returns the number of imports found nowhere.
size_t print_import_listing(const std::vector<PayloadDll>& dlls, const std::vector<TakenInDll>& taken_in) {
  size_t imports = 0, missing = 0;
  for (const auto& dll : dlls) {
    std::printf("%s\n", entry_text(dll.name).c_str());
    if (!dll.problem.empty()) {
      std::printf("    (its import table cannot be read: %s)\n", dll.problem.c_str());
      ++missing;
    }
    for (const auto& found : dll.imports) {
      std::string where = where_found(found);
      if (found.source == ImportSource::missing) ++missing;
      for (const TakenInDll& taken : taken_in)
        if (found.source == ImportSource::payload && taken.name == found.entry)
          where += " (taken in from " + path_text(taken.source.parent_path()) + ")";
      std::printf("    %-36s %s\n", found.dll.c_str(), where.c_str());
      ++imports;
    }
  }
  std::printf("%zu DLLs with %zu imports; %zu not found\n", dlls.size(), imports, missing);
  return missing;
}

}  // namespace

ImportLookup::ImportLookup(const std::vector<std::u16string>& entry_names, WindowsVersion windows, bool main_known)
    : windows_(windows) {
  for (const auto& name : entry_names) add(name);
  if (main_known && !entry_names.empty()) main_folder_ = folder_of(entry_names[0]);
}

void ImportLookup::add(const std::u16string& entry_name) { entries_.emplace(fold_letter_case(entry_name), entry_name); }

ResolvedImport ImportLookup::resolve(const std::u16string& importer, const std::string& dll) const {
  ResolvedImport found{dll, ImportSource::missing, {}};
  if (std::optional<std::u16string> units = plain_dll_name(dll)) {
    for (const auto& folder : {folder_of(importer), main_folder_, std::u16string()}) {
      auto place = entries_.find(fold_letter_case(joined(folder, *units)));
      if (place != entries_.end()) {
        found.source = ImportSource::payload;
        found.entry = place->second;
        return found;
      }
    }
  }
  switch (windows_dll_kind(dll, windows_)) {
    case WindowsDll::system:
      found.source = ImportSource::windows;
      break;
    case WindowsDll::api_set:
      found.source = ImportSource::api_set;
      break;
    case WindowsDll::no:
      break;
  }
  return found;
}

std::vector<std::u16string> ImportLookup::elsewhere(const std::u16string& importer, const std::string& dll) const {
  std::vector<std::u16string> found;
  std::optional<std::u16string> units = plain_dll_name(dll);
  if (!units || resolve(importer, dll).source != ImportSource::missing) return found;
  std::u16string folded = fold_letter_case(*units);
  for (const auto& [folded_entry, entry] : entries_)
    if (fold_letter_case(file_name_of(folded_entry)) == folded) found.push_back(entry);
  return found;
}

ImportCheckResult check_payload_imports(std::vector<PayloadFile>& files, const ImportCheckOptions& options) {
  std::vector<fs::path> sources;
  ImportCheckResult result = walk_payload_imports(files, options, sources);
  const std::vector<std::string>& problems = result.problems;
  if (problems.empty()) return result;
  if (options.strict) {
    for (const std::string& problem : problems) print_error_line(problem);
    throw PackError(problems.size() == 1
                        ? std::string("1 DLL import is not found; --strict makes that an error")
                        : std::to_string(problems.size()) + " DLL imports are not found; --strict makes each an error");
  }
  for (size_t i = 0; i < problems.size() && i < kMaxImportWarnings; ++i) print_warning(problems[i]);
  if (problems.size() > kMaxImportWarnings)
    print_warning(std::to_string(problems.size() - kMaxImportWarnings) +
                  " more DLL imports are not found (travek-pack list --imports APPDIR shows them all)");
  return result;
}

size_t list_folder_imports(std::vector<PayloadFile> files, const ImportCheckOptions& options, bool only_reachable) {
  std::vector<fs::path> sources;
  ImportCheckResult result = walk_payload_imports(files, options, sources);
  std::vector<PayloadDll> shown = result.dlls;
  if (only_reachable && !shown.empty()) {
    // From the main DLL through the imports the payload provides.
    std::set<std::u16string> reached{shown[0].name};
    for (bool grew = true; grew;) {
      grew = false;
      for (const PayloadDll& dll : shown)
        if (reached.count(dll.name))
          for (const ResolvedImport& found : dll.imports)
            if (found.source == ImportSource::payload && reached.insert(found.entry).second) grew = true;
    }
    std::erase_if(shown, [&](const PayloadDll& dll) { return !reached.count(dll.name); });
  }
  return print_import_listing(shown, result.taken_in);
}

size_t list_payload_imports(const fs::path& file, WindowsVersion windows) {
  std::vector<std::u16string> names;
  std::vector<PayloadDll> dlls;
  std::vector<std::vector<std::string>> imported;
  inspect_attached_data(
      file, false,
      [&](const InspectedEntry& entry) {
        names.push_back(entry.name);
        if (entry.pe_image.empty()) return;
        try {
          std::optional<pe::Image> image = pe::Image::parse(entry.pe_image);
          if (image && image->is_dll()) {
            dlls.push_back({entry.name, {}, {}});
            imported.push_back(imported_dll_names(*image));
          }
        } catch (const pe::FormatError& error) {
          dlls.push_back({entry.name, {}, error.what()});
          imported.emplace_back();
        }
      },
      true);
  ImportLookup lookup(names, windows);
  for (size_t i = 0; i < dlls.size(); ++i)
    for (const std::string& name : imported[i]) dlls[i].imports.push_back(lookup.resolve(dlls[i].name, name));
  return print_import_listing(dlls, {});
}
