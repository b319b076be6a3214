// Where the packer's parts are: the launcher libraries and resource files
// relative to its own executable, and the mingw-w64 toolchain it drives.
#pragma once

#include <filesystem>
#include <string>

struct Toolkit {
  std::filesystem::path launcher_library;  // lib/travek/libtravek_launcher.a
  std::filesystem::path zstd_library;      // lib/travek/libzstd.a
  std::filesystem::path manifest;          // share/travek/travek.manifest
  std::filesystem::path resource_template; // share/travek/launcher.rc.in
  std::filesystem::path default_icon;      // share/travek/travek.ico
};

// Parts found next to the running executable (../lib/travek, ../share/travek).
Toolkit locate_toolkit();

struct ToolchainChoice {
  std::string prefix;  // e.g. "x86_64-w64-mingw32-"
  std::string linker;  // e.g. "ld.lld"
};

inline constexpr const char* kDefaultToolchainPrefix = "x86_64-w64-mingw32-";
inline constexpr const char* kDefaultLinker = "ld.lld";

struct Toolchain {
  std::filesystem::path cxx_driver;  // g++: knows the startup files and libraries
  std::filesystem::path c_compiler;  // gcc: assembles and preprocesses
  std::filesystem::path windres;
  std::filesystem::path linker;      // lld, for exact image header flags
};

// Every tool must be there before any work starts.
Toolchain find_toolchain(const ToolchainChoice& choice);
