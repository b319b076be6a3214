// The packer's command line: a command word, its operands and options.
#pragma once

#include <optional>
#include <string>

#include "attached_data_writer.h"
#include "launcher_image.h"
#include "toolkit.h"

enum class Command { help, build, pack, list, verify };

struct CommandLine {
  Command command = Command::help;
  std::string input;          // APPDIR, or the FILE of list and verify
  std::string main_relative;  // --main
  std::string attached_data;  // --attached-data
  std::string output;         // -o
  ProductSettings product;
  bool name_given = false;  // --name
  CompressionSettings compression;
  bool quiet = false;
};

// Thrown for a command line that cannot be used; main() adds the usage hint.
struct UsageError {
  std::string message;
};

CommandLine parse_command_line(int argc, char** argv);
const char* usage_text();
