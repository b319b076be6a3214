#include "packer/checks/dll_imports.h"

#include <cstdio>

#include "packer/attached_data/inspection.h"
#include "packer/checks/windows_dlls.h"
#include "packer/folder/windows_names.h"
#include "packer/pe/dll.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"
#include "packer/system/warning.h"

namespace {

// Beyond this many unresolved imports the rest is summed up in one line.
constexpr size_t kMaxImportWarnings = 10;

std::u16string folder_of(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : name.substr(0, slash);
}

std::u16string joined(const std::u16string& folder, const std::u16string& name) {
  return folder.empty() ? name : folder + u'\\' + name;
}

}  // namespace

ImportLookup::ImportLookup(const std::vector<std::u16string>& entry_names) {
  for (const auto& name : entry_names) entries_.emplace(fold_letter_case(name), name);
  if (!entry_names.empty()) main_folder_ = folder_of(entry_names[0]);
}

ResolvedImport ImportLookup::resolve(const std::u16string& importer, const std::string& dll) const {
  ResolvedImport found{dll, ImportSource::missing, {}};
  // A name with a path in it is not looked up in folders.
  auto units = utf8_to_utf16(dll);
  if (units && units->find_first_of(u"\\/:") == std::u16string::npos) {
    for (const auto& folder : {folder_of(importer), main_folder_, std::u16string()}) {
      auto place = entries_.find(fold_letter_case(joined(folder, *units)));
      if (place != entries_.end()) {
        found.source = ImportSource::payload;
        found.entry = place->second;
        return found;
      }
    }
  }
  switch (windows_dll_kind(dll)) {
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

void check_payload_imports(const std::vector<PayloadFile>& files, bool strict) {
  std::vector<std::u16string> names;
  for (const auto& file : files) names.push_back(file.name);
  ImportLookup lookup(names);
  std::vector<std::string> problems;
  for (const auto& file : files) {
    if (file.size < 64) continue;  // too small for any PE image
    MappedFile mapped(file.source);
    try {
      std::optional<pe::Image> image = pe::Image::parse(mapped.bytes());
      if (!image || !image->is_dll()) continue;
      for (const std::string& dll : imported_dll_names(*image))
        if (lookup.resolve(file.name, dll).source == ImportSource::missing)
          problems.push_back(
              path_text(file.source) + ": imports " + dll +
              ", which is neither in the application folder nor a DLL that every Windows from Vista to 10 has");
    } catch (const pe::FormatError& error) {
      problems.push_back(path_text(file.source) + ": the list of DLLs it imports cannot be read (" + error.what() +
                         ")");
    }
  }
  if (problems.empty()) return;
  if (strict) {
    std::string more = problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)" : "";
    throw PackError(problems[0] + more);
  }
  for (size_t i = 0; i < problems.size() && i < kMaxImportWarnings; ++i) print_warning(problems[i]);
  if (problems.size() > kMaxImportWarnings)
    print_warning(std::to_string(problems.size() - kMaxImportWarnings) +
                  " more DLL imports are not found (travek-pack list --imports OUTPUT shows them all)");
}

size_t list_payload_imports(const std::filesystem::path& file) {
  struct DllEntry {
    std::u16string name;
    std::vector<std::string> imports;
    std::string problem;
  };
  std::vector<std::u16string> names;
  std::vector<DllEntry> dlls;
  inspect_attached_data(
      file, false,
      [&](const InspectedEntry& entry) {
        names.push_back(entry.name);
        if (entry.pe_image.empty()) return;
        try {
          std::optional<pe::Image> image = pe::Image::parse(entry.pe_image);
          if (image && image->is_dll()) dlls.push_back({entry.name, imported_dll_names(*image), {}});
        } catch (const pe::FormatError& error) {
          dlls.push_back({entry.name, {}, error.what()});
        }
      },
      true);
  ImportLookup lookup(names);
  size_t imports = 0, missing = 0;
  for (const auto& dll : dlls) {
    std::printf("%s\n", utf16_to_utf8(dll.name).c_str());
    if (!dll.problem.empty()) {
      std::printf("    (its import table cannot be read: %s)\n", dll.problem.c_str());
      ++missing;
    }
    for (const auto& name : dll.imports) {
      ResolvedImport found = lookup.resolve(dll.name, name);
      std::string where;
      switch (found.source) {
        case ImportSource::payload:
          where = utf16_to_utf8(found.entry);
          break;
        case ImportSource::windows:
          where = "Windows";
          break;
        case ImportSource::api_set:
          where = "Windows (API set)";
          break;
        case ImportSource::missing:
          where = "NOT FOUND";
          ++missing;
          break;
      }
      std::printf("    %-36s %s\n", name.c_str(), where.c_str());
      ++imports;
    }
  }
  std::printf("%zu DLLs with %zu imports; %zu not found\n", dlls.size(), imports, missing);
  return missing;
}
