#include "packer/checks/dll_imports.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <tuple>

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

// The top folder is the empty string: "bin\a.dll" gives "bin" and "a.dll" gives "". joined relies
// on this and puts no backslash before a name in the top folder.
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
  // Text that does not convert to UTF-16 counts as no plain name, just like an empty one. The
  // colon is refused along with the slashes because "C:a.dll" names a drive.
  auto units = utf8_to_utf16(dll);
  if (!units || units->empty() || units->find_first_of(u"\\/:") != std::u16string::npos) return std::nullopt;
  return units;
}

// Both sides are folded, so an import spelled "LIBSTDC++-6.DLL" matches as well. The match is on
// the whole name: a library with another version number in its name is not recognised.
bool is_mingw_runtime_dll(const std::string& dll) {
  std::u16string folded = fold_letter_case(utf8_to_utf16(dll).value_or(u""));
  return std::any_of(std::begin(kMingwRuntimeDlls), std::end(kMingwRuntimeDlls),
                     [&](const char* name) { return fold_letter_case(*utf8_to_utf16(name)) == folded; });
}

// The folders of a Debian mingw-w64 install on this machine that hold the DLL.
std::vector<std::string> debian_mingw_folders_with(const std::string& dll) {
  // Spelled as Debian's paths, with slashes, whatever system the packer runs on.
  std::vector<std::string> candidates;
  // With an error_code, a folder that does not exist gives an empty range instead of an exception,
  // so a machine without these packages just gets a shorter message.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kDebianMingwCompilerFolders, error))
    candidates.push_back(std::string(kDebianMingwCompilerFolders) + "/" + path_text(entry.path().filename()));
  // Directory order is unspecified; sorting keeps the message the same from run to run. The
  // run-time folder is added afterwards and so is named last.
  std::sort(candidates.begin(), candidates.end());
  candidates.push_back(kDebianMingwRuntimeFolder);
  // Debian's names are in lower case, as the import tables spell them.
  std::string lower = dll;
  // Only A to Z are changed, whatever the locale, so the bytes of a multi-byte UTF-8 character
  // stay intact.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  std::vector<std::string> found;
  for (const std::string& folder : candidates)
    if (fs::is_regular_file(path_from_text(folder + "/" + lower), error)) found.push_back(folder);
  return found;
}

std::string entry_text(const std::u16string& name) { return utf16_to_utf8(name); }

// Where the DLL is not, after "DLL, which A and B import, ": found in a
// folder the loader does not look in, or nowhere (with the mingw-w64 hint).
std::string missing_import_text(const ImportLookup& lookup, const std::u16string& importer, const std::string& dll,
                                const ImportCheckOptions& options) {
  std::vector<std::u16string> elsewhere = lookup.elsewhere(importer, dll);
  if (!elsewhere.empty()) {
    std::u16string folder = folder_of(elsewhere[0]);
    return "is in " + entry_text(folder) + "\\ of the application folder, and the loader does not look there: it " +
           "looks beside the DLL that imports it, beside the main DLL and in the top folder";
  }
  std::string text =
      "is neither in the application folder nor a DLL that " + windows_range_text(options.windows) + " has";
  if (is_mingw_runtime_dll(dll)) {
    std::vector<std::string> folders = debian_mingw_folders_with(dll);
    std::string where;
    for (size_t i = 0; i < folders.size(); ++i) where += (i ? " or " : "") + folders[i];
    return text + "; it is a mingw-w64 run-time DLL" +
           (where.empty() ? "" : " (Debian's mingw-w64 keeps it in " + where + ")") +
           ": --search-dir DIR takes it in, or link with -static-libgcc -static-libstdc++ (and -static for "
           "libwinpthread-1.dll)";
  }
  if (options.search_folders.empty()) return text + "; --search-dir DIR takes it in from a folder that holds it";
  std::string searched;
  for (const fs::path& folder : options.search_folders) searched += (searched.empty() ? "" : ", ") + path_text(folder);
  return text + ", and no --search-dir folder (" + searched + ") holds it";
}

// "a.dll", "a.dll and b.dll", "a.dll, b.dll and c.dll".
std::string names_text(const std::vector<std::u16string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + entry_text(names[i]);
  return text;
}

}  // namespace

std::string unloadable_dll_problem(std::span<const uint8_t> bytes) {
  try {
    std::optional<pe::Image> image = pe::Image::parse(bytes);
    if (!image) return "is no DLL: not a PE image at all";
    if (!image->is_dll()) return "is a Windows program, not a DLL";
    if (image->machine() != pe::kMachineAmd64 || !image->is_pe32_plus())
      return "is a DLL for " + machine_name(image->machine()) + ", not x86-64";
  } catch (const pe::FormatError& error) {
    return std::string("is a damaged PE image (") + error.what() + ")";
  }
  return {};
}

namespace {

// What a search folder holds under a DLL's name: the first x86-64 DLL, else
// the first file there that no x86-64 process can load.
struct SearchFind {
  std::optional<fs::path> dll;
  fs::path unusable;
  std::string problem;
};

// A search folder's files by folded name, read once.
class SearchFolders {
 public:
  // Reads all the folders before the walk starts, so a mistyped --search-dir stops the run even if
  // no import would have needed it.
  explicit SearchFolders(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
      FileKind kind = file_info(folder, true).kind;
      if (kind == FileKind::missing) throw PackError(folder, "the --search-dir folder does not exist");
      if (kind != FileKind::directory) throw PackError(folder, "the --search-dir folder is not a directory");
      std::map<std::u16string, fs::path> files;
      for (const FolderEntry& entry : list_folder(folder)) {
        auto units = name_units(entry.path.filename());
        // If two files differ only in letter case, emplace keeps the one listed first. A file
        // whose name has no UTF-16 form is left out, as no import could be matched to it.
        if (units) files.emplace(fold_letter_case(*units), entry.path);
      }
      folders_.push_back(std::move(files));
    }
  }

  SearchFind find(const std::u16string& dll) const {
    std::u16string folded = fold_letter_case(dll);
    SearchFind found;
    for (const auto& files : folders_) {
      auto place = files.find(folded);
      if (place == files.end() || file_info(place->second, true).kind != FileKind::regular) continue;
      MappedFile mapped(place->second);
      std::string problem = unloadable_dll_problem(mapped.bytes());
      if (problem.empty()) {
        found.dll = place->second;
        return found;
      }
      // Another folder may hold one this payload can use.
      if (found.problem.empty()) found = {std::nullopt, place->second, problem};
    }
    return found;
  }

 private:
  std::vector<std::map<std::u16string, fs::path>> folders_;
};

// The main DLL first, the rest in the order of their UTF-16 names.
void sort_payload(std::vector<PayloadFile>& files, bool main_known) {
  // The check for an empty list keeps the iterator from stepping past the end. Names compare by
  // UTF-16 code unit, not by folded letters, so "B.dll" sorts before "a.dll".
  auto rest = files.begin() + (main_known && !files.empty() ? 1 : 0);
  std::sort(rest, files.end(), [](const PayloadFile& a, const PayloadFile& b) { return a.name < b.name; });
}

// The DLLs that import one file or one missing name, in the order met.
struct Importers {
  std::string first_dll;          // the import's spelling, for the line
  std::u16string first_importer;  // for the words of a missing import
  std::vector<std::u16string> names;
  std::string problem;  // why the file cannot be loaded
  fs::path file;
};

void note_importer(std::vector<std::pair<std::string, Importers>>& groups, const std::string& key,
                   const std::u16string& importer, const ResolvedImport& found) {
  auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
  if (group == groups.end()) {
    groups.push_back({key, {found.dll, importer, {}, found.refused, found.refused_file}});
    group = groups.end() - 1;
  }
  if (std::find(group->second.names.begin(), group->second.names.end(), importer) == group->second.names.end())
    group->second.names.push_back(importer);
}

// Resolves every DLL of the files, taking in what the search folders hold.
ImportCheckResult walk_payload_imports(std::vector<PayloadFile>& files, const ImportCheckOptions& options) {
  std::vector<std::u16string> names;
  for (const auto& file : files) names.push_back(file.name);
  ImportLookup lookup(names, options.windows, options.main_known);
  SearchFolders search(options.search_folders);
  ImportCheckResult result;
  // Each file that the launcher's child could not load as a DLL, by folded entry name.
  std::map<std::u16string, std::pair<std::string, fs::path>> unloadable;
  std::deque<PayloadFile> queue(files.begin(), files.end());
  while (!queue.empty()) {
    PayloadFile file = std::move(queue.front());
    queue.pop_front();
    if (file.size < 64) {  // too small for any PE image
      unloadable[fold_letter_case(file.name)] = {"is no DLL: too small for a PE image", file.source};
      continue;
    }
    MappedFile mapped(file.source);
    if (std::string problem = unloadable_dll_problem(mapped.bytes()); !problem.empty())
      unloadable[fold_letter_case(file.name)] = {problem, file.source};
    PayloadDll dll{file.name, {}, {}, {}};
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
          SearchFind searched = search.find(*plain);
          if (std::optional<fs::path> source = searched.dll) {
            auto units = name_units(source->filename());
            std::u16string entry = joined(folder_of(file.name), units.value_or(*plain));
            lookup.add(entry);
            FileInfo info = file_info(*source, true);
            PayloadFile taken{*source, entry, info.size};
            files.push_back(taken);
            queue.push_back(taken);
            result.taken_in.push_back({entry, *source, file.name});
            found = lookup.resolve(file.name, name);
          } else if (!searched.problem.empty()) {
            found.refused = searched.problem + ", and no --search-dir folder holds an x86-64 DLL of its name";
            found.refused_file = searched.unusable;
          }
        }
        dll.imports.push_back(found);
      }
    } catch (const pe::FormatError& error) {
      dll.problem = error.what();
    }
    dll.source = file.source;
    result.dlls.push_back(std::move(dll));
  }
  sort_payload(files, options.main_known);

  // One line per file that cannot be loaded and per DLL found nowhere, each
  // naming every DLL that imports it.
  std::vector<std::pair<std::string, Importers>> refused, missing;
  for (PayloadDll& dll : result.dlls) {
    if (!dll.problem.empty())
      result.problems.push_back(path_text(dll.source) + ": the list of DLLs it imports cannot be read (" + dll.problem +
                                ")");
    for (ResolvedImport& found : dll.imports) {
      if (found.source == ImportSource::payload) {
        auto place = unloadable.find(fold_letter_case(found.entry));
        if (place != unloadable.end()) std::tie(found.refused, found.refused_file) = place->second;
      }
      if (!found.refused.empty())
        note_importer(refused, path_text(found.refused_file), dll.name, found);
      else if (found.source == ImportSource::missing)
        note_importer(missing, utf16_to_utf8(fold_letter_case(utf8_to_utf16(found.dll).value_or(u"?"))), dll.name,
                      found);
    }
  }
  for (const auto& [file, importers] : refused)
    result.refusals.push_back(path_text(importers.file) + ": " + importers.problem + "; " +
                              names_text(importers.names) + (importers.names.size() == 1 ? " imports" : " import") +
                              " it, and a start would fail to load it");
  std::string folder = options.app_folder.empty() ? "" : path_text(options.app_folder) + ": ";
  for (const auto& [name, importers] : missing)
    result.problems.push_back(folder + importers.first_dll + ", which " + names_text(importers.names) +
                              (importers.names.size() == 1 ? " imports" : " import") + ", " +
                              missing_import_text(lookup, importers.first_importer, importers.first_dll, options));
  return result;
}

}  // namespace

ImportLookup::ImportLookup(const std::vector<std::u16string>& entry_names, WindowsVersion windows, bool main_known)
    : windows_(windows) {
  for (const auto& name : entry_names) add(name);
  if (main_known && !entry_names.empty()) main_folder_ = folder_of(entry_names[0]);
}

// If two entries differ only in letter case, the first one added keeps the key and its spelling.
void ImportLookup::add(const std::u16string& entry_name) { entries_.emplace(fold_letter_case(entry_name), entry_name); }

ResolvedImport ImportLookup::resolve(const std::u16string& importer, const std::string& dll) const {
  ResolvedImport found{dll, ImportSource::missing, {}, {}, {}};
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
  // Empty also when the import is found, be it in the payload or in Windows, so a non-empty result
  // means missing but present in another folder.
  if (!units || resolve(importer, dll).source != ImportSource::missing) return found;
  std::u16string folded = fold_letter_case(*units);
  for (const auto& [folded_entry, entry] : entries_)
    if (fold_letter_case(file_name_of(folded_entry)) == folded) found.push_back(entry);
  return found;
}

ImportCheckResult check_payload_imports(std::vector<PayloadFile>& files, const ImportCheckOptions& options) {
  ImportCheckResult result = walk_payload_imports(files, options);
  // A DLL the start would fail to load is refused, as the start would refuse it.
  if (result.refusals.size() == 1) throw RefusedInput(result.refusals[0]);
  if (!result.refusals.empty()) {
    for (const std::string& refusal : result.refusals) print_error_line(refusal);
    throw RefusedInput(std::to_string(result.refusals.size()) +
                       " files that the application's DLLs import cannot be loaded as x86-64 DLLs");
  }
  const std::vector<std::string>& problems = result.problems;
  if (problems.empty()) return result;
  if (options.strict) {
    for (const std::string& problem : problems) print_error_line(problem);
    throw PackError(problems.size() == 1 ? std::string("1 imported DLL is not found; --strict makes that an error")
                                         : std::to_string(problems.size()) +
                                               " imported DLLs are not found; --strict makes each an error");
  }
  for (size_t i = 0; i < problems.size() && i < kMaxImportWarnings; ++i) print_warning(problems[i]);
  if (problems.size() > kMaxImportWarnings)
    print_warning(std::to_string(problems.size() - kMaxImportWarnings) +
                  " more imported DLLs are not found (travek-pack list --imports APPDIR shows them all)");
  return result;
}

ImportListing folder_import_listing(std::vector<PayloadFile> files, const ImportCheckOptions& options,
                                    bool only_reachable) {
  ImportCheckResult result = walk_payload_imports(files, options);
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
  return {shown, result.taken_in};
}

ImportListing payload_import_listing(const fs::path& file, WindowsVersion windows) {
  std::vector<std::u16string> names;
  std::vector<PayloadDll> dlls;
  std::vector<std::vector<std::string>> imported;
  std::map<std::u16string, std::string> unloadable;
  inspect_attached_data(
      file, false,
      [&](const InspectedEntry& entry) {
        names.push_back(entry.name);
        std::string problem = entry.pe_image.size() < 64 ? std::string("is no DLL: not a PE image at all")
                                                         : unloadable_dll_problem(entry.pe_image);
        if (!problem.empty()) unloadable[fold_letter_case(entry.name)] = problem;
        if (entry.pe_image.empty()) return;
        try {
          std::optional<pe::Image> image = pe::Image::parse(entry.pe_image);
          if (image && image->is_dll()) {
            dlls.push_back({entry.name, {}, {}, {}});
            imported.push_back(imported_dll_names(*image));
          }
        } catch (const pe::FormatError& error) {
          dlls.push_back({entry.name, {}, error.what(), {}});
          imported.emplace_back();
        }
      },
      true);
  ImportLookup lookup(names, windows);
  for (size_t i = 0; i < dlls.size(); ++i)
    for (const std::string& name : imported[i]) {
      ResolvedImport found = lookup.resolve(dlls[i].name, name);
      if (found.source == ImportSource::payload) {
        auto place = unloadable.find(fold_letter_case(found.entry));
        if (place != unloadable.end()) found.refused = place->second;
      }
      dlls[i].imports.push_back(found);
    }
  return {dlls, {}};
}

std::string import_found_text(const ResolvedImport& found) {
  std::string where;
  switch (found.source) {
    case ImportSource::payload:
      where = entry_text(found.entry);
      break;
    case ImportSource::windows:
      where = "Windows";
      break;
    case ImportSource::api_set:
      where = "Windows (API set)";
      break;
    case ImportSource::missing:
      where = "NOT FOUND";
      break;
  }
  if (!found.refused.empty())
    where += (found.source == ImportSource::missing ? " (" + path_text(found.refused_file) + " " : " (it ") +
             found.refused + ")";
  return where;
}

size_t print_import_listing(const ImportListing& listing) {
  size_t imports = 0, missing = 0;
  for (const auto& dll : listing.dlls) {
    std::printf("%s\n", entry_text(dll.name).c_str());
    if (!dll.problem.empty()) {
      std::printf("    (its import table cannot be read: %s)\n", dll.problem.c_str());
      ++missing;
    }
    for (const auto& found : dll.imports) {
      std::string where = import_found_text(found);
      if (found.source == ImportSource::missing || !found.refused.empty()) ++missing;
      for (const TakenInDll& taken : listing.taken_in)
        if (found.source == ImportSource::payload && taken.name == found.entry)
          where += " (taken in from " + path_text(taken.source.parent_path()) + ")";
      std::printf("    %-36s %s\n", found.dll.c_str(), where.c_str());
      ++imports;
    }
  }
  std::printf("%zu DLLs with %zu imports; %zu not found\n", listing.dlls.size(), imports, missing);
  return missing;
}
