// Where the packer's parts are: the prebuilt launcher image, the manifest
// and the default icon, in share/travek/ beside the packer's bin/.
#pragma once

#include <filesystem>

struct Toolkit {
  std::filesystem::path launcher_image;  // share/travek/launcher.exe
  std::filesystem::path manifest;        // share/travek/travek.manifest
  std::filesystem::path default_icon;    // share/travek/travek.ico
};

// Parts found next to the running executable (../share/travek).
Toolkit locate_toolkit();
