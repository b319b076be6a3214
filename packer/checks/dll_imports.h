// Whether the DLLs of a payload find the DLLs they import once unpacked: in
// the payload, where the launcher's child lets Windows look, or in Windows
// itself.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packer/folder/app_folder.h"

enum class ImportSource { payload, windows, api_set, missing };

struct ResolvedImport {
  std::string dll;  // as the import table spells it
  ImportSource source = ImportSource::missing;
  std::u16string entry;  // the payload entry that provides it, for ImportSource::payload
};

// Looks imported DLLs up among a payload's entry names the way the loader
// looks for them below the target directory: the importing DLL's own folder,
// the main DLL's folder (the load is started with its folder searched first)
// and the top folder (added to the DLL directories), without regard to
// letter case. Anything else must come with Windows.
class ImportLookup {
 public:
  // entry_names[0] is the main DLL.
  explicit ImportLookup(const std::vector<std::u16string>& entry_names);
  ResolvedImport resolve(const std::u16string& importer, const std::string& dll) const;

 private:
  std::map<std::u16string, std::u16string> entries_;  // folded name -> name
  std::u16string main_folder_;
};

// The pack-time check of every DLL in the folder: each import that resolves
// nowhere is a warning naming both DLLs, or with `strict` the error.
void check_payload_imports(const std::vector<PayloadFile>& files, bool strict);

// list --imports: each DLL in a packed file with the DLLs it imports and
// where each is found; returns the number found nowhere.
size_t list_payload_imports(const std::filesystem::path& file);
