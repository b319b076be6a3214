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

}  // namespace

bool read_folder_identity(HANDLE handle, FolderIdentity *identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  memset(identity, 0, sizeof *identity);
  identity->creation_ticks = file_time_ticks(information.ftCreationTime);
  if (read_file_id_info(handle, identity)) return true;
  identity->volume_serial = information.dwVolumeSerialNumber;
  uint64_t index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  memcpy(identity->file_id, &index, sizeof index);
  return true;
}

bool same_folder_identity(const FolderIdentity &left, const FolderIdentity &right) {
  return left.volume_serial == right.volume_serial && left.creation_ticks == right.creation_ticks &&
         memcmp(left.file_id, right.file_id, sizeof left.file_id) == 0;
}
