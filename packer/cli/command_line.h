// The packer's command line: a command word, its operands and options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packer/attached_data/writer.h"
#include "packer/checks/windows_dlls.h"
#include "packer/image/launcher_image.h"

enum class Command { help, version, build, pack, list, verify, extract };

struct CommandLine {
  Command command = Command::help;
  Command help_topic = Command::help;  // the command whose usage --help shows
  std::string input;                   // APPDIR, or the FILE of list, verify and extract
  std::string extract_to;              // the DIR of extract
  std::string main_relative;           // --main
  std::string attached_data;           // --attached-data
  bool unchecked = false;              // --unchecked: the attached data taken as it is
  std::string output;                  // -o
  ProductSettings product;
  bool name_given = false;  // --name
  CompressionSettings compression;
  bool quiet = false;
  bool strict = false;                             // --strict: an import found nowhere is an error
  bool show_imports = false;                       // list --imports
  bool verbose = false;                            // list --verbose
  bool json = false;                               // list --json, verify --json
  std::vector<std::string> excludes;               // --exclude GLOB, any number
  bool follow_outside = false;                     // --follow-outside
  std::vector<std::string> search_dirs;            // --search-dir DIR, any number, in order
  WindowsVersion windows = WindowsVersion::vista;  // --windows
};

// Thrown for a command line that cannot be used; run_packer() adds the usage
// hint and exits with 2.
struct UsageError {
  explicit UsageError(std::string text) : message(std::move(text)) {}
  std::string message;
  std::string command_word;  // the command whose usage the hint points to, if known
};

CommandLine parse_command_line(int argc, char** argv);
