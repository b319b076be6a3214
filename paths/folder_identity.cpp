#include "paths/folder_identity.h"

#include <string.h>

#include "base/system_calls.h"
#include "base/system_values.h"

namespace {

using GetFileInformationByHandleExFunction = BOOL(WINAPI *)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// FileIdInfo exists from Windows 8 on; where the call or the class is missing
// the 64-bit file index of the basic information stands in for it.
bool read_file_id_info(HANDLE handle, FolderIdentity *identity) {
  // Looked up on each call: a guarded local static would pull the C++
  // runtime's guard functions into the image.
  const auto get_information = reinterpret_cast<GetFileInformationByHandleExFunction>(
      system_calls.find_kernel_function("GetFileInformationByHandleEx"));
  if (get_information == nullptr) return false;
  FILE_ID_INFO id_info;
  if (!get_information(handle, FileIdInfo, &id_info, sizeof id_info)) return false;
  static_assert(sizeof id_info.FileId.Identifier == sizeof identity->file_id);
  identity->volume_serial = id_info.VolumeSerialNumber;
  memcpy(identity->file_id, id_info.FileId.Identifier, sizeof identity->file_id);
  return true;
}

// Wine 8 gives a Linux file's status-change time as its creation time, which
// moves whenever an entry is added to the folder or removed from it: there
// the volume and the file ID alone name the folder.
bool creation_time_kept() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr; }

// The creation time from the file's basic information, which asks nothing of
// the volume (the volume's serial costs Wine a round trip to another process).
bool read_creation_ticks(HANDLE handle, uint64_t *ticks) {
  const auto get_information = reinterpret_cast<GetFileInformationByHandleExFunction>(
      system_calls.find_kernel_function("GetFileInformationByHandleEx"));
  FILE_BASIC_INFO basic;
  if (get_information == nullptr || !get_information(handle, FileBasicInfo, &basic, sizeof basic)) return false;
  *ticks = static_cast<uint64_t>(basic.CreationTime.QuadPart);
  return true;
}

}  // namespace

bool read_folder_identity(HANDLE handle, FolderIdentity *identity) {
  memset(identity, 0, sizeof *identity);
  bool kept = creation_time_kept();
  // The volume is asked once: by the file ID's information where the system
  // gives it, else by the by-handle information below.
  if ((!kept || read_creation_ticks(handle, &identity->creation_ticks)) && read_file_id_info(handle, identity)) {
    return true;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  memset(identity, 0, sizeof *identity);
  if (kept) identity->creation_ticks = file_time_ticks(information.ftCreationTime);
  identity->volume_serial = information.dwVolumeSerialNumber;
  uint64_t index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  memcpy(identity->file_id, &index, sizeof index);
  return true;
}

bool same_folder_identity(const FolderIdentity &left, const FolderIdentity &right) {
  return left.volume_serial == right.volume_serial && left.creation_ticks == right.creation_ticks &&
         memcmp(left.file_id, right.file_id, sizeof left.file_id) == 0;
}
