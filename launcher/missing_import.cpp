#include "launcher/missing_import.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/bounded_string.h"
#include "base/error_line.h"
#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/run_state.h"
#include "base/system_values.h"
#include "image/product.h"
#include "payload/extraction.h"

namespace {

constexpr size_t kWalkPathUnits = kTargetPathUnits;
constexpr size_t kSystemDirectoryUnits = 1024;
// A DLL with more import descriptors or sections than these is no DLL the
// loader takes; the limits only keep a damaged table from being read for long.
constexpr uint32_t kImportDescriptorLimit = 4096;
constexpr uint32_t kSectionLimit = 96;

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint32_t kPeHeadBytes = 24;             // "PE\0\0" and the file header
constexpr uint32_t kImportDirectoryOffset = 120;  // in a PE32+ optional header
constexpr uint32_t kSectionHeaderBytes = 40;
constexpr uint32_t kImportDescriptorBytes = 20;

// The DLLs read so far, in the order they were reached: the main DLL first.
wchar_t walked_paths[kImportWalkDllLimit][kWalkPathUnits];
size_t walked_count;

enum class ImageKind { kMissing, kDll64, kDll32, kInvalid };

// A DLL's bytes through a read-only mapped view; every read checks its range.
struct MappedImage {
  const uint8_t *bytes;
  uint64_t size;
  bool read_u16(uint64_t offset, uint16_t *value) const {
    if (offset > size || size - offset < 2) return false;
    *value = static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    return true;
  }
  bool read_u32(uint64_t offset, uint32_t *value) const {
    if (offset > size || size - offset < 4) return false;
    *value = static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
             (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
    return true;
  }
};

// The headers of a mapped DLL that the import walk needs.
struct ImageLayout {
  uint32_t section_table;
  uint16_t section_count;
  uint32_t import_rva;
};

bool file_exists(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

const wchar_t *file_name_of(const wchar_t *path) {
  const wchar_t *last = wcsrchr(path, L'\\');
  return last == nullptr ? path : last + 1;
}

// path up to its last backslash, or the whole of it when it has none.
void copy_folder_of(wchar_t *folder, const wchar_t *path, size_t capacity) {
  folder[0] = L'\0';
  append_wide_string(folder, path, capacity);
  wchar_t *last = wcsrchr(folder, L'\\');
  if (last != nullptr) *last = L'\0';
}

// program: the image is the main program, an executable, not a DLL.
ImageKind read_layout(const MappedImage &image, ImageLayout *layout, bool program) {
  uint16_t dos_magic = 0;
  uint32_t pe_offset = 0;
  uint32_t signature = 0;
  if (!image.read_u16(0, &dos_magic) || dos_magic != 0x5A4D || !image.read_u32(0x3C, &pe_offset) ||
      !image.read_u32(pe_offset, &signature) || signature != 0x00004550) {
    return ImageKind::kInvalid;
  }
  uint16_t machine = 0, section_count = 0, optional_bytes = 0, characteristics = 0, magic = 0;
  uint64_t optional = static_cast<uint64_t>(pe_offset) + kPeHeadBytes;
  if (!image.read_u16(pe_offset + 4ull, &machine) || !image.read_u16(pe_offset + 6ull, &section_count) ||
      !image.read_u16(pe_offset + 20ull, &optional_bytes) || !image.read_u16(pe_offset + 22ull, &characteristics) ||
      !image.read_u16(optional, &magic)) {
    return ImageKind::kInvalid;
  }
  if (((characteristics & kFileDll) == 0) != program) return ImageKind::kInvalid;
  if (machine == kMachineI386 && magic == kMagicPe32) return ImageKind::kDll32;
  if (machine != kMachineAmd64 || magic != kMagicPe32Plus) return ImageKind::kInvalid;
  if (section_count > kSectionLimit || optional_bytes < kImportDirectoryOffset + 8) return ImageKind::kInvalid;
  uint32_t directory_count = 0;
  if (!image.read_u32(optional + 108, &directory_count)) return ImageKind::kInvalid;
  layout->import_rva = 0;
  if (directory_count >= 2 && !image.read_u32(optional + kImportDirectoryOffset, &layout->import_rva)) {
    return ImageKind::kInvalid;
  }
  uint64_t table = optional + optional_bytes;
  if (table + static_cast<uint64_t>(section_count) * kSectionHeaderBytes > image.size) return ImageKind::kInvalid;
  layout->section_table = static_cast<uint32_t>(table);
  layout->section_count = section_count;
  return ImageKind::kDll64;
}

// The file offset of rva inside a section's raw data; false when no section
// holds it in the file.
bool rva_to_offset(const MappedImage &image, const ImageLayout &layout, uint32_t rva, uint64_t *offset) {
  for (uint32_t i = 0; i < layout.section_count; ++i) {
    uint64_t header = layout.section_table + static_cast<uint64_t>(i) * kSectionHeaderBytes;
    uint32_t address = 0, raw_size = 0, raw_offset = 0;
    if (!image.read_u32(header + 12, &address) || !image.read_u32(header + 16, &raw_size) ||
        !image.read_u32(header + 20, &raw_offset)) {
      return false;
    }
    if (rva < address || rva - address >= raw_size) continue;
    uint64_t place = static_cast<uint64_t>(raw_offset) + (rva - address);
    if (place >= image.size) return false;
    *offset = place;
    return true;
  }
  return false;
}

// The NUL-terminated ASCII name at rva; false when it is empty, too long,
// not printable or runs past the file.
bool read_import_name(const MappedImage &image, const ImageLayout &layout, uint32_t rva,
                      wchar_t (&name)[kImportNameUnits]) {
  uint64_t offset = 0;
  if (!rva_to_offset(image, layout, rva, &offset)) return false;
  for (size_t i = 0; i < kImportNameUnits; ++i) {
    if (offset + i >= image.size) return false;
    uint8_t byte = image.bytes[offset + i];
    if (byte == 0) {
      name[i] = L'\0';
      return i > 0;
    }
    if (byte < 0x20 || byte > 0x7E) return false;
    name[i] = static_cast<wchar_t>(byte);
  }
  return false;
}

bool is_api_set(const wchar_t *name) {
  return _wcsnicmp(name, L"api-ms-win-", 11) == 0 || _wcsnicmp(name, L"ext-ms-", 7) == 0;
}

// A DLL Windows provides: an API set, or a file in the system directory
// (where the KnownDLLs live too).
bool is_system_dll(const wchar_t *name) {
  if (is_api_set(name)) return true;
  wchar_t path[kSystemDirectoryUnits];
  size_t length = fill_text_buffer(path, kSystemDirectoryUnits,
                                   [](wchar_t *buffer, DWORD room) { return GetSystemDirectoryW(buffer, room); });
  if (length == 0 || length + 1 + wcslen(name) >= kSystemDirectoryUnits) return false;
  path[length] = L'\\';
  path[length + 1] = L'\0';
  append_wide_string(path, name, kSystemDirectoryUnits);
  return file_exists(path);
}

// folder\name into path, when it fits and names a file.
bool find_in_folder(const wchar_t *folder, const wchar_t *name, wchar_t (&path)[kWalkPathUnits]) {
  if (wcslen(folder) + 1 + wcslen(name) >= kWalkPathUnits) return false;
  path[0] = L'\0';
  append_wide_string(path, folder, kWalkPathUnits);
  append_wide_string(path, L"\\", kWalkPathUnits);
  append_wide_string(path, name, kWalkPathUnits);
  return file_exists(path);
}

// Where the loader finds an import of the DLL at importer: its own folder,
// the main DLL's folder, the target directory. A name with a path in it is
// looked for in no folder.
bool find_import(const wchar_t *importer, const wchar_t *name, wchar_t (&path)[kWalkPathUnits]) {
  if (wcspbrk(name, L"\\/:") != nullptr) return false;
  wchar_t folder[kWalkPathUnits];
  copy_folder_of(folder, importer, kWalkPathUnits);
  if (find_in_folder(folder, name, path)) return true;
  copy_folder_of(folder, main_dll_path, kWalkPathUnits);
  if (find_in_folder(folder, name, path)) return true;
  return find_in_folder(target_directory, name, path);
}

bool already_walked(const wchar_t *path) {
  for (size_t i = 0; i < walked_count; ++i) {
    if (_wcsicmp(walked_paths[i], path) == 0) return true;
  }
  return false;
}

void add_walked(const wchar_t *path) {
  walked_paths[walked_count][0] = L'\0';
  append_wide_string(walked_paths[walked_count], path, kWalkPathUnits);
  ++walked_count;
}

// What the walk found: the first problem, in the order the DLLs were reached.
struct WalkResult {
  enum Kind { kNothing, kMissingImport, kBadImport, kLimitReached } kind;
  ImageKind import_kind;  // for kBadImport
  size_t importer;        // index into walked_paths
  wchar_t import_name[kImportNameUnits];
  wchar_t import_path[kWalkPathUnits];  // for kBadImport: where it was found
};

WalkResult walk_result;

// One DLL's imports, each looked up; a DLL found in a folder for the first
// time joins the walk. Returns false once a problem is recorded.
bool walk_imports(size_t index, const MappedImage &image, const ImageLayout &layout) {
  if (layout.import_rva == 0) return true;
  uint64_t descriptor = 0;
  if (!rva_to_offset(image, layout, layout.import_rva, &descriptor)) return true;
  for (uint32_t i = 0; i < kImportDescriptorLimit; ++i, descriptor += kImportDescriptorBytes) {
    uint32_t name_rva = 0;
    if (!image.read_u32(descriptor + 12, &name_rva) || name_rva == 0) return true;
    wchar_t name[kImportNameUnits];
    if (!read_import_name(image, layout, name_rva, name)) continue;  // no name the loader could find either
    wchar_t path[kWalkPathUnits];
    if (find_import(walked_paths[index], name, path)) {
      if (already_walked(path)) continue;
      if (walked_count == kImportWalkDllLimit) {
        walk_result.kind = WalkResult::kLimitReached;
        return false;
      }
      add_walked(path);
      continue;
    }
    if (is_system_dll(name)) continue;
    walk_result.kind = WalkResult::kMissingImport;
    walk_result.importer = index;
    walk_result.import_name[0] = L'\0';
    append_wide_string(walk_result.import_name, name, kImportNameUnits);
    return false;
  }
  return true;
}

// Maps the DLL at walked_paths[index] and walks its imports; the view and its
// handles are closed here on every path.
ImageKind read_walked_dll(size_t index, bool *go_on) {
  *go_on = true;
  HANDLE file = CreateFileW(walked_paths[index], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ImageKind::kMissing;
  LARGE_INTEGER size = {};
  ImageKind kind = ImageKind::kInvalid;
  // An empty file cannot be mapped: it is no DLL either.
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
      const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view != nullptr) {
        MappedImage image{static_cast<const uint8_t *>(view), static_cast<uint64_t>(size.QuadPart)};
        ImageLayout layout = {};
        kind = read_layout(image, &layout, index == 0 && (travek_launcher_flags & TRAVEK_FLAG_MAIN_PROGRAM) != 0);
        if (kind == ImageKind::kDll64) *go_on = walk_imports(index, image, layout);
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
  return kind;
}

// Reaches every DLL the main DLL needs from the target directory, breadth
// first, until the first problem.
void walk_from_main_dll(ImageKind *main_kind) {
  walked_count = 0;
  walk_result.kind = WalkResult::kNothing;
  add_walked(main_dll_path);
  for (size_t index = 0; index < walked_count; ++index) {
    bool go_on = true;
    ImageKind kind = read_walked_dll(index, &go_on);
    if (index == 0) {
      *main_kind = kind;
      if (kind != ImageKind::kDll64) return;
    } else if (kind != ImageKind::kDll64) {
      walk_result.kind = WalkResult::kBadImport;
      walk_result.import_kind = kind;
      walk_result.import_path[0] = L'\0';
      append_wide_string(walk_result.import_path, walked_paths[index], kWalkPathUnits);
      // The first DLL that reached it is named as its importer.
      walk_result.importer = 0;
      for (size_t i = 0; i < index; ++i) {
        wchar_t path[kWalkPathUnits];
        if (find_import(walked_paths[i], file_name_of(walked_paths[index]), path) &&
            _wcsicmp(path, walked_paths[index]) == 0) {
          walk_result.importer = i;
          break;
        }
      }
      return;
    }
    if (!go_on) return;
  }
}

void add_quoted_folder_of(const wchar_t *path) {
  wchar_t folder[kWalkPathUnits];
  copy_folder_of(folder, path, kWalkPathUnits);
  add_error_text(" '");
  add_error_text(folder);
  add_error_text("'");
}

const char *kind_text(ImageKind kind) {
  return kind == ImageKind::kDll32 ? " is a 32-bit DLL, not a 64-bit one." : " is not a valid 64-bit DLL.";
}

}  // namespace

void print_missing_import_line() {
  ImageKind main_kind = ImageKind::kMissing;
  walk_from_main_dll(&main_kind);
  const wchar_t *main_name = file_name_of(main_dll_path);
  char limit_text[16];
  snprintf(limit_text, sizeof limit_text, "%u", static_cast<unsigned>(kImportWalkDllLimit));
  start_error_line(STD_ERROR_HANDLE);
  // The part the person is told of: the DLL the line names first as lacking.
  if (walk_result.kind == WalkResult::kMissingImport)
    set_failure_meaning(FailureMeaning::kMissingPart, walk_result.import_name);
  if (walk_result.kind == WalkResult::kBadImport) {
    set_failure_meaning(FailureMeaning::kMissingPart, file_name_of(walk_result.import_path));
  }
  if (main_kind != ImageKind::kDll64) {
    add_error_text(main_name);
    if (main_kind == ImageKind::kMissing) {
      add_error_text(" is missing from");
      add_quoted_folder_of(main_dll_path);
      add_error_text(".");
    } else {
      add_error_text(" in");
      add_quoted_folder_of(main_dll_path);
      add_error_text(kind_text(main_kind));
    }
    finish_error_line();
    return;
  }
  switch (walk_result.kind) {
    case WalkResult::kMissingImport:
      add_error_text(file_name_of(walked_paths[walk_result.importer]));
      add_error_text(" needs ");
      add_error_text(walk_result.import_name);
      add_error_text(", which is neither in");
      add_quoted_folder_of(main_dll_path);
      add_error_text(" nor a system DLL.");
      break;
    case WalkResult::kBadImport:
      add_error_text(file_name_of(walked_paths[walk_result.importer]));
      add_error_text(" needs ");
      add_error_text(file_name_of(walk_result.import_path));
      add_error_text(", which is in");
      add_quoted_folder_of(walk_result.import_path);
      add_error_text(" but");
      add_error_text(kind_text(walk_result.import_kind));
      break;
    case WalkResult::kLimitReached:
      add_error_text("None of the first ");
      add_error_text(limit_text);
      add_error_text(" DLLs that ");
      add_error_text(main_name);
      add_error_text(" needs from");
      add_quoted_folder_of(main_dll_path);
      add_error_text(" lacks an import.");
      break;
    case WalkResult::kNothing:
      add_error_text("Every DLL that ");
      add_error_text(main_name);
      add_error_text(" needs is in");
      add_quoted_folder_of(main_dll_path);
      add_error_text(" or is a system DLL; Windows could not load one of them.");
      break;
  }
  finish_error_line();
}
