/*
 * Finds the launcher image, manifest and icon relative to the running executable, throwing a
 * PackError at the first one missing.
 */
#include "packer/system/toolkit.h"

#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"

namespace fs = std::filesystem;

namespace {

fs::path required_part(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    throw PackError(path, "a part of the travek toolkit is missing (reinstall travek-pack with its share/)");
  return path;
}

}  // namespace

Toolkit locate_toolkit() {
  // Two steps up from /opt/travek/bin/travek-pack give /opt/travek, hence
  // /opt/travek/share/travek.
  fs::path share = own_executable_path().parent_path().parent_path() / "share" / "travek";
  return {required_part(share / "launcher.exe"), required_part(share / "travek.manifest"),
          required_part(share / "travek.ico")};
}
