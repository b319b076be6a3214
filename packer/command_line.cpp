#include "command_line.h"

#include <thread>
#include <vector>

#include "path_text.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  travek-pack build APPDIR --main REL -o OUT.exe [naming options] [--console] [--level N] [--quiet]\n"
    "  travek-pack build --attached-data FILE -o OUT.exe [naming options] [--console] [--quiet]\n"
    "  travek-pack pack APPDIR --main REL -o FILE [--level N] [--quiet]\n"
    "  travek-pack list FILE\n"
    "  travek-pack verify FILE\n"
    "\n"
    "build   packs every regular file below APPDIR (REL, the main DLL, first) and\n"
    "        completes the prebuilt launcher around it; with --attached-data it uses\n"
    "        a file made by 'pack' (or elsewhere) byte for byte, unchecked\n"
    "pack    writes only the attached data\n"
    "list    shows the entries of an attached-data file or a built launcher\n"
    "verify  decodes everything and checks the header, frame, pad byte, trailer,\n"
    "        terminator and that the first entry is a PE DLL\n"
    "\n"
    "naming options (they fill the version block and the launcher's constants):\n"
    "  --name NAME            product name, at most 1023 UTF-16 units (default\n"
    "                         \"" TRAVEK_DEFAULT_PRODUCT_NAME "\"; a build without it says which name it used)\n"
    "  --company TEXT         company name, also the {COMPANY} token (default: NAME)\n"
    "  --copyright TEXT       the LegalCopyright text (default: none)\n"
    "  --description TEXT     short description (default \"" TRAVEK_DEFAULT_PRODUCT_DESCRIPTION "\")\n"
    "  --file-version A.B.C.D the file version, also the {VERSION} token; each part\n"
    "                         a decimal number 0..65535, and leading zeros are\n"
    "                         decimal too: 1.010.0.0 is 1.10.0.0 (default " TRAVEK_DEFAULT_PRODUCT_VERSION ")\n"
    "  --product-version A.B.C.D  the product version, likewise\n"
    "  --version A.B.C.D      sets both versions\n"
    "  --icon FILE.ico        icon group in place of the default icon; its images\n"
    "                         are PNGs or bitmaps\n"
    "  (OriginalFilename is the name of OUT.exe)\n"
    "\n"
    "image:\n"
    "  --console              a console program (subsystem 3), for command-line\n"
    "                         applications: a prompt waits for it and it shares its\n"
    "                         console; by default a GUI program without a console\n"
    "\n"
    "compression:\n"
    "  --level N              zstd level 1..22 (default 19); the window stays at most 128 MiB\n"
    "  --workers N            compression threads (default: all hardware threads);\n"
    "                         the output is the same for any N\n"
    "  --quiet                print nothing but errors\n"
    "\n"
    "The packer runs no other program: it completes the prebuilt launcher image\n"
    "found next to it, in ../share/travek/, with the manifest and default icon.\n"
    "--toolchain-prefix P and --linker PROGRAM (and $TRAVEK_TOOLCHAIN_PREFIX,\n"
    "$TRAVEK_LINKER) are still accepted for old build scripts, and ignored.\n";

unsigned parse_number(const std::string& text, unsigned low, unsigned high, const std::string& option) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < low || value > high)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  return value;
}

void check_version(const std::string& option, const std::string& version) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = version.find('.', start);
    if ((part < 3) != (end != std::string::npos))
      throw UsageError{option + " needs four numbers A.B.C.D, not \"" + version + "\""};
    std::string number = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) > 65535)
      throw UsageError{option + " needs four numbers A.B.C.D, each 0 to 65535, not \"" + version + "\""};
    start = end + 1;
  }
}

}  // namespace

const char* usage_text() { return kUsage; }

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.product.name = TRAVEK_DEFAULT_PRODUCT_NAME;
  line.product.description = TRAVEK_DEFAULT_PRODUCT_DESCRIPTION;
  line.product.file_version = line.product.product_version = TRAVEK_DEFAULT_PRODUCT_VERSION;
  line.compression.workers = std::max(1u, std::thread::hardware_concurrency());

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") return line;
  const std::string& word = args[0];
  if (word == "build") line.command = Command::build;
  else if (word == "pack") line.command = Command::pack;
  else if (word == "list") line.command = Command::list;
  else if (word == "verify") line.command = Command::verify;
  else throw UsageError{"unknown command \"" + word + "\""};

  std::vector<std::string> operands;
  bool naming_given = false, level_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inline_value;
    if (option.starts_with("--") && option.find('=') != std::string::npos) {
      inline_value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      line.command = Command::help;
      return line;
    } else if (option == "--main") {
      line.main_relative = value();
    } else if (option == "-o" || option == "--output") {
      line.output = value();
    } else if (option == "--attached-data") {
      line.attached_data = value();
    } else if (option == "--name") {
      line.product.name = value(), naming_given = line.name_given = true;
    } else if (option == "--company") {
      line.product.company = value(), naming_given = true;
    } else if (option == "--copyright") {
      line.product.copyright = value(), naming_given = true;
    } else if (option == "--description") {
      line.product.description = value(), naming_given = true;
    } else if (option == "--version" || option == "--file-version" || option == "--product-version") {
      std::string version = value();
      check_version(option, version);
      if (option != "--product-version") line.product.file_version = version;
      if (option != "--file-version") line.product.product_version = version;
      naming_given = true;
    } else if (option == "--console") {
      line.product.console = true;
    } else if (option == "--icon") {
      line.product.icon = path_from_text(value()), naming_given = true;
    } else if (option == "--level") {
      line.compression.level = static_cast<int>(parse_number(value(), 1, 22, "--level"));
      level_given = true;
    } else if (option == "--workers") {
      line.compression.workers = parse_number(value(), 1, 200, "--workers");
    } else if (option == "--quiet" || option == "-q") {
      line.quiet = true;
    } else if (option == "--toolchain-prefix" || option == "--linker") {
      value();  // no toolchain takes part any more
    } else if (option.size() > 1 && option[0] == '-') {
      throw UsageError{"unknown option \"" + option + "\""};
    } else {
      operands.push_back(option);
    }
  }

  bool from_folder = line.command == Command::pack || (line.command == Command::build && line.attached_data.empty());
  if (line.command == Command::list || line.command == Command::verify) {
    if (operands.size() != 1) throw UsageError{word + " takes one FILE"};
    line.input = operands[0];
    return line;
  }
  if (line.output.empty()) throw UsageError{word + " needs -o OUTPUT"};
  if (line.command == Command::pack && naming_given)
    throw UsageError{"pack writes only the attached data; naming options belong to build"};
  if (line.command == Command::pack && line.product.console)
    throw UsageError{"pack writes only the attached data; --console belongs to build"};
  // The version block names the file the launcher is written to.
  line.product.original_filename = path_text(path_from_text(line.output).filename());
  if (from_folder) {
    if (operands.size() != 1) throw UsageError{word + " takes one APPDIR"};
    if (line.main_relative.empty()) throw UsageError{word + " needs --main REL, the main DLL below APPDIR"};
    line.input = operands[0];
  } else {
    if (!operands.empty() || !line.main_relative.empty())
      throw UsageError{"build --attached-data takes no APPDIR and no --main"};
    if (level_given) throw UsageError{"build --attached-data compresses nothing; --level does not apply"};
  }
  return line;
}
