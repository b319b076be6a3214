// Whether the DLLs of a payload find the DLLs they import once unpacked: in
// the payload, where the launcher's child lets Windows look, or in Windows
// itself; and the DLLs that search folders add to the payload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "packer/checks/windows_dlls.h"
#include "packer/folder/app_folder.h"

enum class ImportSource { payload, windows, api_set, missing };

struct ResolvedImport {
  std::string dll;  // as the import table spells it
  ImportSource source = ImportSource::missing;
  std::u16string entry;  // the payload entry that provides it, for ImportSource::payload
  // Why the file found for it (in the payload, or in a search folder that
  // holds no usable one) cannot be loaded into the launcher's x86-64 child.
  std::string refused;
  std::filesystem::path refused_file;
};

// Looks imported DLLs up among a payload's entry names the way the loader
// looks for them below the target directory: the importing DLL's own folder,
// the main DLL's folder (the load is started with its folder searched first)
// and the top folder (added to the DLL directories), without regard to
// letter case. Anything else must come with Windows.
class ImportLookup {
 public:
  // entry_names[0] is the main DLL; with main_known false there is none, and
  // the top folder stands for its folder.
  explicit ImportLookup(const std::vector<std::u16string>& entry_names, WindowsVersion windows = WindowsVersion::vista,
                        bool main_known = true);
  ResolvedImport resolve(const std::u16string& importer, const std::string& dll) const;
  void add(const std::u16string& entry_name);
  // The entries of that file name in folders the loader does not look in for this importer.
  std::vector<std::u16string> elsewhere(const std::u16string& importer, const std::string& dll) const;

 private:
  std::map<std::u16string, std::u16string> entries_;  // folded name -> name
  std::u16string main_folder_;
  WindowsVersion windows_;
};

struct ImportCheckOptions {
  bool strict = false;                                // --strict
  WindowsVersion windows = WindowsVersion::vista;     // --windows
  std::vector<std::filesystem::path> search_folders;  // --search-dir, in the order given
  bool main_known = true;                             // files[0] is the main DLL
  std::filesystem::path app_folder;                   // APPDIR, as the lines name it
};

// A DLL that a search folder gave the payload.
struct TakenInDll {
  std::u16string name;           // its entry, beside the first DLL that needs it
  std::filesystem::path source;  // in the search folder
  std::u16string needed_by;      // that DLL's entry
};

// A DLL that is mostly debug data.
struct DebugDataNote {
  std::u16string name;
  uint64_t size = 0;
  uint64_t debug_bytes = 0;  // what stripping it would save
};

// One DLL of the payload, its imports resolved.
struct PayloadDll {
  std::u16string name;
  std::vector<ResolvedImport> imports;
  std::string problem;           // when its import table cannot be read
  std::filesystem::path source;  // the file it was read from, before packing
};

struct ImportCheckResult {
  std::vector<TakenInDll> taken_in;
  std::vector<DebugDataNote> debug_notes;
  std::vector<PayloadDll> dlls;       // in payload order, those taken in behind the others
  std::vector<std::string> problems;  // one per DLL found nowhere, naming every DLL that imports it
  std::vector<std::string> refusals;  // one per file that cannot be loaded, naming every DLL that imports it
};

// Why the loader could not load these bytes as a DLL of an x86-64 process
// ("is a DLL for x86 (32-bit), not x86-64"), or nothing when it can.
std::string unloadable_dll_problem(std::span<const uint8_t> bytes);

// Walks the import graph of every DLL in the files once: an import that
// neither the payload nor Windows provides and that a search folder holds is
// taken into the payload beside the DLL that needs it, and its own imports
// are walked in turn. The files stay in the payload order: the main DLL
// first, the rest sorted by name. Each import found nowhere is a problem:
// a warning, or with options.strict every one an error line and then the
// PackError with their count. A problem line names the importing file; it
// says when the DLL is in a folder the loader does not look in, and for a
// mingw-w64 run-time DLL where it is and how to take it in or leave it out.
ImportCheckResult check_payload_imports(std::vector<PayloadFile>& files, const ImportCheckOptions& options);

// What list --imports shows: each DLL with the DLLs it imports and where each is found.
struct ImportListing {
  std::vector<PayloadDll> dlls;
  std::vector<TakenInDll> taken_in;
};

// Of a packed file.
ImportListing payload_import_listing(const std::filesystem::path& file, WindowsVersion windows);
// Of a folder before packing (or, with only_reachable, of the main DLL and
// what it reaches), as check_payload_imports resolves it.
ImportListing folder_import_listing(std::vector<PayloadFile> files, const ImportCheckOptions& options,
                                    bool only_reachable);
// Where an import was found, as the listing says it: the entry, "Windows", or why not.
std::string import_found_text(const ResolvedImport& found);
// The listing as text; returns the number of imports found nowhere or refused.
size_t print_import_listing(const ImportListing& listing);
