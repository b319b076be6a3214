// Paths as text: UTF-8 on the packer's side (command line, messages), in
// whatever form the system keeps them underneath.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A path as UTF-8 text for messages, and a path from the command line's UTF-8.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);
// A file or folder name's UTF-16 units, or nothing when its bytes are not
// valid UTF-8 (only possible on Linux).
std::optional<std::u16string> name_units(const std::filesystem::path& name);
