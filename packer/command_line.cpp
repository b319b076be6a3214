/*
 * Turns the program's arguments into a CommandLine and holds the help text. parse_command_line
 * sets the defaults first, then reads the command word, walks the options from left to right, and
 * last checks which combinations fit the command. Unusable input ends in a UsageError, thrown
 * there or by the number and version helpers it calls. Paths are stored as typed.
 */
#include "command_line.h"

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Adjacent literals and the TRAVEK_ macros join into one string at compile time, so those macros
// must expand to string literals. Defaults shown through a macro follow it by themselves; the
// level range and the toolchain defaults are typed out here and have to be kept in step with the
// code.
const char kUsage[] =
    "usage:\n"
    "  travek-pack build APPDIR --main REL -o OUT.exe [naming options] [--level N] [--quiet]\n"
    "  travek-pack build --attached-data FILE -o OUT.exe [naming options] [--quiet]\n"
    "  travek-pack pack APPDIR --main REL -o FILE [--level N] [--quiet]\n"
    "  travek-pack list FILE\n"
    "  travek-pack verify FILE\n"
    "\n"
    "build   packs every regular file below APPDIR (REL, the main DLL, first) and\n"
    "        links a launcher executable around it; with --attached-data it uses\n"
    "        a file made by 'pack' (or elsewhere) byte for byte, unchecked\n"
    "pack    writes only the attached data\n"
    "list    shows the entries of an attached-data file or a built launcher\n"
    "verify  decodes everything and checks the header, frame, pad byte, trailer,\n"
    "        terminator and that the first entry is a PE DLL\n"
    "\n"
    "naming options (they fill the version block and the launcher's constants):\n"
    "  --name NAME            product and company name (default \"" TRAVEK_DEFAULT_PRODUCT_NAME "\")\n"
    "  --description TEXT     short description (default \"" TRAVEK_DEFAULT_PRODUCT_DESCRIPTION "\")\n"
    "  --version A.B.C.D      file and product version, each part 0..65535 (default " TRAVEK_DEFAULT_PRODUCT_VERSION ")\n"
    "  --icon FILE.ico        icon group in place of the default icon\n"
    "\n"
    "target directory (build only):\n"
    "  --target-dir SPEC      where the launcher unpacks (default \"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC "\",\n"
    "                         a fresh folder per run); tokens {TEMP} {HOME} {CACHE_DIR}\n"
    "                         {PROGRAM} {PROGRAM_BASE} {PROGRAM_DIR} {COMPANY} {PRODUCT}\n"
    "                         {VERSION} {FILE_VERSION} {PRODUCT_VERSION} {PID} {TIME}\n"
    "                         {TIME_US} {RANDOM}; a SPEC without {PID}, {TIME}, {TIME_US}\n"
    "                         and {RANDOM} names a kept folder, unpacked once and reused\n"
    "  --cache                the same as --target-dir \"" TRAVEK_CACHE_TARGET_DIRECTORY_SPEC "\"\n"
    "\n"
    "compression:\n"
    "  --level N              zstd level 1..22 (default 19); the window stays at most 128 MiB\n"
    "  --workers N            compression threads (default: all hardware threads);\n"
    "                         the output is the same for any N\n"
    "  --quiet                print nothing but errors\n"
    "\n"
    "toolchain (found on PATH):\n"
    "  --toolchain-prefix P   mingw-w64 tools P{g++-posix|g++}, P{gcc-posix|gcc}, Pwindres\n"
    "                         (default \"x86_64-w64-mingw32-\", or $TRAVEK_TOOLCHAIN_PREFIX)\n"
    "  --linker PROGRAM       the PE linker (default \"ld.lld\", or $TRAVEK_LINKER)\n"
    "\n"
    "The launcher libraries and resource files are found next to this program, in\n"
    "../lib/travek/ and ../share/travek/.\n";

// Both bounds are inclusive. With 1 to 22, "22" passes, "23" fails the range test, and "+5" or an
// empty text fails the digit test.
unsigned parse_number(const std::string& text, unsigned low, unsigned high, const std::string& option) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  // At most six digits get here, so the value is no more than 999999 and std::stoul cannot throw.
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < low || value > high)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  return value;
}

// Walks the dots from left to right and checks the number before each one; returns normally only
// for a usable version.
void check_version(const std::string& version) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = version.find('.', start);
    // The first three parts must be followed by a dot and the fourth must not. "1.2.3" fails at
    // its third part, which has no dot after it, and "1.2.3.4.5" at its fourth, which has one.
    if ((part < 3) != (end != std::string::npos))
      throw UsageError{"--version needs four numbers A.B.C.D, not \"" + version + "\""};
    std::string number = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The length test runs before std::stoul and keeps its argument to five digits, so it cannot
    // overflow; "65536" is then refused by value.
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) > 65535)
      throw UsageError{"--version needs four numbers A.B.C.D, each 0 to 65535, not \"" + version + "\""};
    // After the fourth part end is npos and this wraps to 0, but the loop ends there and start is
    // not read again.
    start = end + 1;
  }
}

// A variable that is set but empty counts as unset, so the fallback applies.
std::string environment_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// The text has static storage: the pointer stays valid for the whole run and must not be freed.
const char* usage_text() { return kUsage; }

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.product = {TRAVEK_DEFAULT_PRODUCT_NAME, TRAVEK_DEFAULT_PRODUCT_DESCRIPTION, TRAVEK_DEFAULT_PRODUCT_VERSION,
                  std::nullopt};
  // hardware_concurrency() may return 0 when the count is unknown; at least one worker is kept.
  line.compression.workers = std::max(1u, std::thread::hardware_concurrency());
  // The environment is read before the options, so --toolchain-prefix and --linker override it.
  line.toolchain = {environment_or("TRAVEK_TOOLCHAIN_PREFIX", kDefaultToolchainPrefix),
                    environment_or("TRAVEK_LINKER", kDefaultLinker)};

  std::vector<std::string> args(argv + 1, argv + argc);
  // The command is still Command::help at this point, so returning the defaults asks for help. The
  // empty test must come first, since args[0] needs an element.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") return line;
  const std::string& word = args[0];
  if (word == "build") line.command = Command::build;
  else if (word == "pack") line.command = Command::pack;
  else if (word == "list") line.command = Command::list;
  else if (word == "verify") line.command = Command::verify;
  else throw UsageError{"unknown command \"" + word + "\""};

  std::vector<std::string> operands;
  bool naming_given = false, level_given = false, target_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inline_value;
    // Only long options take the "--option=value" form. The split is at the first '=', so
    // "--name=a=b" gives the value "a=b", while "-o=x" stays whole and ends as an unknown option.
    if (option.starts_with("--") && option.find('=') != std::string::npos) {
      inline_value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
    }
    // Fetches the current option's value, inline or from the next argument. The second case moves
    // i on, so that the loop doesn't read the value as an option; call it at most once per option,
    // and only for options that take a value.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
      return args[++i];
    };
    // Help wins over whatever follows it, but an error in an earlier argument has already been
    // thrown.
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
      line.product.name = value(), naming_given = true;
    } else if (option == "--description") {
      line.product.description = value(), naming_given = true;
    } else if (option == "--version") {
      line.product.version = value(), naming_given = true;
      check_version(line.product.version);
    } else if (option == "--icon") {
      line.product.icon = value(), naming_given = true;
    } else if (option == "--target-dir" || option == "--cache") {
      if (target_given) throw UsageError{"--target-dir and --cache are given more than once"};
      // value() runs only for --target-dir; --cache must not swallow the argument after it.
      line.product.target_directory_spec = option == "--cache" ? TRAVEK_CACHE_TARGET_DIRECTORY_SPEC : value();
      target_given = true;
      if (std::string problem = directory_spec_problem_text(line.product.target_directory_spec); !problem.empty())
        throw UsageError{problem};
    } else if (option == "--level") {
      line.compression.level = static_cast<int>(parse_number(value(), 1, 22, "--level"));
      level_given = true;
    } else if (option == "--workers") {
      line.compression.workers = parse_number(value(), 1, 200, "--workers");
    } else if (option == "--quiet" || option == "-q") {
      line.quiet = true;
    } else if (option == "--toolchain-prefix") {
      line.toolchain.prefix = value();
    } else if (option == "--linker") {
      // Like the prefix, the program is only stored here, not looked up.
      line.toolchain.linker = value();
    } else if (option.size() > 1 && option[0] == '-') {
      // A lone "-" is too short for this test and becomes an operand.
      throw UsageError{"unknown option \"" + option + "\""};
    } else {
      operands.push_back(option);
    }
  }

  // True when the payload comes from APPDIR. An empty --attached-data value counts as not given.
  bool from_folder = line.command == Command::pack || (line.command == Command::build && line.attached_data.empty());
  // These two only read a file, so they return before the demand for -o below.
  if (line.command == Command::list || line.command == Command::verify) {
    if (operands.size() != 1) throw UsageError{word + " takes one FILE"};
    line.input = operands[0];
    return line;
  }
  if (line.output.empty()) throw UsageError{word + " needs -o OUTPUT"};
  // The flags are needed because the product settings already hold defaults, which can't show
  // whether the user gave an option.
  if (line.command == Command::pack && target_given)
    throw UsageError{"pack writes only the attached data; --target-dir and --cache belong to build"};
  if (line.command == Command::pack && naming_given)
    throw UsageError{"pack writes only the attached data; naming options belong to build"};
  if (from_folder) {
    if (operands.size() != 1) throw UsageError{word + " takes one APPDIR"};
    if (line.main_relative.empty()) throw UsageError{word + " needs --main REL, the main DLL below APPDIR"};
    line.input = operands[0];
  } else {
    // The attached data is already packed, so anything that would choose or compress files is
    // refused, not silently ignored.
    if (!operands.empty() || !line.main_relative.empty())
      throw UsageError{"build --attached-data takes no APPDIR and no --main"};
    if (level_given) throw UsageError{"build --attached-data compresses nothing; --level does not apply"};
  }
  return line;
}
