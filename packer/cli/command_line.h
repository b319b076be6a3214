// The packer's command line: a command word, its operands and options.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packer/attached_data/writer.h"
#include "packer/checks/windows_dlls.h"
#include "packer/image/launcher_image.h"

// man_page and completion are the build's own: it writes the toolkit's man
// page and bash completion with them (--help-man, --help-bash-completion).
enum class Command { help, version, build, pack, list, verify, extract, man_page, completion };

struct CommandLine {
  Command command = Command::help;
  Command help_topic = Command::help;  // the command whose usage --help shows
  bool no_command = false;             // run without a word: the overview goes to standard error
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

// Where an option may be given: a command, and for build and list the way it
// is used (build from an APPDIR or around --attached-data, list --imports).
enum OptionPlace : unsigned {
  kInBuildFromFolder = 1 << 0,
  kInBuildFromAttachedData = 1 << 1,
  kInPack = 1 << 2,
  kInList = 1 << 3,
  kInListImports = 1 << 4,
  kInVerify = 1 << 5,
  kInExtract = 1 << 6,
  kInAnyPlace = (1 << 7) - 1,
};

// The block of a command's usage text that lists an option.
enum class OptionGroup { none, packing, compression, messages, naming, image, target_directory, list };

// What the parser notes while it reads the options, for the checks of the
// options together that follow.
struct OptionNotes {
  bool naming_given = false;
  bool level_given = false;
  std::string target_option;  // --target-dir or --cache, once one is given
};

// One option as it was given: its spelling and, for an option that takes
// one, its value (the next argument or what follows "=").
struct GivenOption {
  const std::string& spelled;
  std::function<std::string()> value;
};

struct OptionRow {
  const char* name;
  const char* alias;        // another spelling, or nullptr
  const char* placeholder;  // the value's, in the usage; nullptr for a switch
  // The usage text's lines after the option's column, '\n' between them;
  // nullptr for an option the usage's own words describe.
  const char* help;
  OptionGroup group;
  unsigned places;  // OptionPlace bits
  void (*set)(CommandLine& line, OptionNotes& notes, const GivenOption& given);
};

// Every option, in the order the usage texts list them.
std::span<const OptionRow> option_table();
