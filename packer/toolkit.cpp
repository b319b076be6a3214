#include "toolkit.h"

#include <optional>

#include "pack_error.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

fs::path required_part(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    throw PackError(path, "a part of the travek toolkit is missing (reinstall travek-pack with its lib/ and share/)");
  return path;
}

fs::path find_tool(const std::string& prefix, std::initializer_list<const char*> names, const char* setting) {
  for (const char* name : names)
    if (auto found = find_program(prefix + name)) return *found;
  throw PackError(prefix + *names.begin() + ": not found on PATH; install it or name another with " +
                  setting);
}

}  // namespace

Toolkit locate_toolkit() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw PackError("/proc/self/exe", "cannot find the packer's own executable: " + error.message());
  fs::path root = self.parent_path().parent_path();
  fs::path lib = root / "lib" / "travek";
  fs::path share = root / "share" / "travek";
  return {required_part(lib / "libtravek_launcher.a"), required_part(lib / "libzstd.a"),
          required_part(share / "travek.manifest"), required_part(share / "launcher.rc.in"),
          required_part(share / "travek.ico")};
}

Toolchain find_toolchain(const ToolchainChoice& choice) {
  const char* prefix_setting = "--toolchain-prefix or TRAVEK_TOOLCHAIN_PREFIX";
  Toolchain tools;
  tools.cxx_driver = find_tool(choice.prefix, {"g++-posix", "g++"}, prefix_setting);
  tools.c_compiler = find_tool(choice.prefix, {"gcc-posix", "gcc"}, prefix_setting);
  tools.windres = find_tool(choice.prefix, {"windres"}, prefix_setting);
  tools.linker = find_tool("", {choice.linker.c_str()}, "--linker or TRAVEK_LINKER");
  return tools;
}
