/*
 * Finds the toolkit's parts from the running executable's place on Linux, throwing a PackError
 * when that place cannot be read or a part is missing.
 */
#include "toolkit.h"

#include "pack_error.h"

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
  std::error_code error;
  // The link names the executable itself, so neither the current directory nor PATH affects the
  // result.
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw PackError("/proc/self/exe", "cannot find the packer's own executable: " + error.message());
  fs::path share = self.parent_path().parent_path() / "share" / "travek";
  return {required_part(share / "launcher.exe"), required_part(share / "travek.manifest"),
          required_part(share / "travek.ico")};
}
