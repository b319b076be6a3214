/*
 * Turns the argument vector into a CommandLine or throws UsageError. parse_command_line sets the
 * defaults and settles the command word, then parse_command_options reads the remaining arguments
 * in one pass and checks the combination afterwards, since an option may come before the one that
 * decides whether it applies. Values with a fixed form are checked as they are read. The
 * CommandLine is filled in place, so after a throw its contents are not to be used.
 */
#include "packer/cli/command_line.h"

#include <set>
#include <thread>
#include <vector>

#include "packer/folder/exclude_patterns.h"
#include "packer/system/path_text.h"

namespace {

// Takes plain digits only, so a sign, a space or a suffix is refused. The limit of six characters
// keeps the value at 999999 or less, so std::stoul cannot overflow and the cast loses nothing.
// Leading zeros are accepted: "007" gives 7.
unsigned parse_number(const std::string& text, unsigned low, unsigned high, const std::string& option) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < low || value > high)
    throw UsageError{option + " needs a number from " + std::to_string(low) + " to " + std::to_string(high)};
  return value;
}

// Walks the text from dot to dot and accepts exactly four decimal parts.
void check_version(const std::string& option, const std::string& version) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = version.find('.', start);
    // The first three parts must end at a dot and the fourth must not. "1.2.3" fails at part 2,
    // where no dot is left, and "1.2.3.4.5" fails at part 3, where one still follows.
    if ((part < 3) != (end != std::string::npos))
      throw UsageError{option + " needs four numbers A.B.C.D, not \"" + version + "\""};
    // The length and digit tests run before std::stoul, which would throw its own exception on
    // empty or very long text. "70000" passes both and is then refused for exceeding 65535.
    std::string number = version.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(number) > 65535)
      throw UsageError{option + " needs four numbers A.B.C.D, each 0 to 65535, not \"" + version + "\""};
    // After the fourth part end is npos and this wraps to 0, which does no harm because the loop
    // ends there.
    start = end + 1;
  }
}

// Which commands take an option; anything given where it does not apply is
// refused, never ignored.
bool option_applies(const std::string& option, Command command, bool from_folder, bool list_imports) {
  static const std::set<std::string> folder_options = {"--main",   "--exclude", "--follow-outside",
                                                       "--strict", "--level",   "--workers"};
  static const std::set<std::string> build_options = {
      "--attached-data", "--unchecked",  "--name",         "--company",           "--copyright",
      "--description",   "--version",    "--file-version", "--product-version",   "--icon",
      "--console",       "--target-dir", "--cache",        "--no-progress-window"};
  static const std::set<std::string> output_options = {"-o", "--output", "--toolchain-prefix", "--linker"};
  bool packs = command == Command::build || command == Command::pack;
  // list --imports resolves a folder's imports as a build would.
  if (option == "--main" || option == "--search-dir" || option == "--windows")
    return (packs && from_folder) || list_imports;
  // The test for --main comes before this one because list --imports takes that option too; looked
  // up here first, it would be refused for list.
  if (folder_options.contains(option)) return packs && from_folder;
  if (build_options.contains(option)) return command == Command::build;
  if (output_options.contains(option)) return packs;
  if (option == "--quiet" || option == "-q") return packs || command == Command::extract;
  if (option == "--imports" || option == "--verbose" || option == "-v") return command == Command::list;
  if (option == "--json") return command == Command::list || command == Command::verify;
  // An option that parse_command_options reads but no rule above names ends up here and is refused
  // for every command, so a new option needs an entry in both places.
  return false;
}

// The options and operands behind the command word, checked against what
// the command takes.
void parse_command_options(CommandLine& line, const std::vector<std::string>& args) {
  // Needs a non-empty args with the command word first; the caller also makes sure that at least
  // one more argument follows.
  const std::string& word = args[0];

  std::vector<std::string> operands;
  std::vector<std::string> given;  // every option, as it was spelled
  bool naming_given = false, level_given = false;
  std::string target_option;  // --target-dir or --cache, once one is given
  for (size_t i = 1; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inline_value;
    // Only long options are split, and at the first equals sign: "--name=a=b" is --name with the
    // value "a=b", while "-o=x" stays whole and is rejected as unknown.
    if (option.starts_with("--") && option.find('=') != std::string::npos) {
      inline_value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
    }
    // Moves i past the argument it takes, so call it exactly once for an option that has a value;
    // a second call would swallow the next argument. The next argument is taken whatever it looks
    // like: "--name --quiet" sets the name to "--quiet".
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{option + " needs a value"};
      return args[++i];
    };
    // Recorded after the split, so the name stands here without its value. A lone "-" is not an
    // option and becomes an operand.
    if (option.size() > 1 && option[0] == '-') given.push_back(option);
    // Returns at once, so nothing after it is read and none of the checks below the loop run. A
    // bad option before it has already thrown.
    if (option == "--help" || option == "-h") {
      line.help_topic = line.command;
      line.command = Command::help;
      return;
    } else if (option == "--main") {
      line.main_relative = value();
    } else if (option == "-o" || option == "--output") {
      line.output = value();
    } else if (option == "--attached-data") {
      line.attached_data = value();
    } else if (option == "--unchecked") {
      line.unchecked = true;
    } else if (option == "--name") {
      line.product.name = value(), naming_given = line.name_given = true;
    } else if (option == "--company") {
      line.product.company = value(), naming_given = true;
    } else if (option == "--copyright") {
      line.product.copyright = value(), naming_given = true;
    } else if (option == "--description") {
      line.product.description = value(), naming_given = true;
    } else if (option == "--version" || option == "--file-version" || option == "--product-version") {
      // Read into a variable because up to two fields need it and value() may be called only once.
      // --version sets both versions, the other two options one each.
      std::string version = value();
      check_version(option, version);
      if (option != "--product-version") line.product.file_version = version;
      if (option != "--file-version") line.product.product_version = version;
      naming_given = true;
    } else if (option == "--console") {
      line.product.console = true;
    } else if (option == "--no-progress-window") {
      line.product.no_progress_window = true;
    } else if (option == "--icon") {
      line.product.icon = path_from_text(value()), naming_given = true;
    } else if (option == "--target-dir" || option == "--cache") {
      // The same option twice gets its own message; the test after it then catches the mixed pair,
      // in either order.
      if (target_option == option) throw UsageError{option + " is given more than once"};
      if (!target_option.empty()) throw UsageError{"--cache and --target-dir are mutually exclusive"};
      // --cache takes no value, so value() is not called for it and the argument after it stays in
      // place.
      line.product.target_directory_spec = option == "--cache" ? TRAVEK_CACHE_TARGET_DIRECTORY_SPEC : value();
      target_option = option;
      if (std::string problem = directory_spec_problem_text(line.product.target_directory_spec); !problem.empty())
        throw UsageError{problem};
    } else if (option == "--level") {
      line.compression.level = static_cast<int>(parse_number(value(), 1, 22, "--level"));
      level_given = true;
    } else if (option == "--workers") {
      line.compression.workers = parse_number(value(), 1, 200, "--workers");
    } else if (option == "--quiet" || option == "-q") {
      line.quiet = true;
    } else if (option == "--strict") {
      line.strict = true;
    } else if (option == "--imports") {
      line.show_imports = true;
    } else if (option == "--verbose" || option == "-v") {
      line.verbose = true;
    } else if (option == "--json") {
      line.json = true;
    } else if (option == "--exclude") {
      line.excludes.push_back(value());
      if (std::string problem = exclude_pattern_problem(line.excludes.back()); !problem.empty())
        throw UsageError{problem};
    } else if (option == "--follow-outside") {
      line.follow_outside = true;
    } else if (option == "--search-dir") {
      line.search_dirs.push_back(value());
    } else if (option == "--windows") {
      std::string name = value();
      std::optional<WindowsVersion> version = windows_version_named(name);
      if (!version) throw UsageError{"--windows takes vista, 7, 8 or 10, not \"" + name + "\""};
      line.windows = *version;
    } else if (option == "--toolchain-prefix" || option == "--linker") {
      // The value still has to be consumed: otherwise "--linker ld app" would leave two operands,
      // "ld" and "app", where one is expected.
      value();  // no toolchain takes part any more
    } else if (option.size() > 1 && option[0] == '-') {
      throw UsageError{"unknown option \"" + option + "\""};
    } else {
      operands.push_back(option);
    }
  }

  // Worked out only after the loop, because --attached-data may stand anywhere among the
  // arguments. It separates a build that packs a folder from one that takes attached data already
  // made.
  bool from_folder = line.command == Command::pack || (line.command == Command::build && line.attached_data.empty());
  // The tests from here to the loop over given come first because their messages explain more than
  // the general "does not apply" that would otherwise be the answer.
  if ((line.show_imports || line.verbose) && line.command != Command::list)
    throw UsageError{"--imports and --verbose belong to list"};
  if ((line.strict || line.follow_outside || !line.excludes.empty()) && !from_folder)
    throw UsageError{"--strict, --exclude and --follow-outside apply only when an APPDIR is packed"};
  // The import check's options also serve list --imports, which resolves before packing.
  bool resolves_imports = from_folder || (line.command == Command::list && line.show_imports);
  // This sees --windows only when it differs from the default, so "verify --windows vista" gets
  // past it and is refused by the loop over given instead.
  if ((!line.search_dirs.empty() || line.windows != WindowsVersion::vista) && !resolves_imports)
    throw UsageError{"--search-dir and --windows apply only when an APPDIR is packed, or to list --imports"};
  if (line.command == Command::list && !line.main_relative.empty() && !line.show_imports)
    throw UsageError{"--main belongs to list only with --imports, for an APPDIR"};
  if (line.command == Command::pack && !target_option.empty())
    throw UsageError{"pack writes only the attached data; --target-dir and --cache belong to build"};
  if (line.command == Command::pack && naming_given)
    throw UsageError{"pack writes only the attached data; naming options belong to build"};
  if (line.command == Command::pack && line.product.console)
    throw UsageError{"pack writes only the attached data; --console belongs to build"};
  if (line.command == Command::pack && line.product.no_progress_window)
    throw UsageError{"pack writes only the attached data; --no-progress-window belongs to build"};
  if (line.command == Command::build && !from_folder && level_given)
    throw UsageError{"build --attached-data compresses nothing; --level does not apply"};
  if (line.unchecked && (line.command != Command::build || from_folder))
    throw UsageError{"--unchecked applies only to build --attached-data"};
  // Works on the options as spelled, not on the fields they set, so it also catches an option that
  // repeats a default. "verify --level 3" passes every test above and stops here.
  for (const std::string& option : given)
    if (!option_applies(option, line.command, from_folder, line.command == Command::list && line.show_imports))
      throw UsageError{option + " does not apply to " +
                       (line.command == Command::build && !from_folder ? "build --attached-data" : word)};
  if (line.show_imports && line.verbose)
    throw UsageError{"list takes --imports or --verbose, not both: --verbose adds the format's figures to the files"};
  if (line.json && (line.show_imports || line.verbose))
    throw UsageError{
        "list --json holds the files, the settings and the format's figures; it takes no --imports "
        "or --verbose"};
  if (line.command == Command::list || line.command == Command::verify) {
    if (operands.size() != 1) throw UsageError{word + " takes one FILE"};
    line.input = operands[0];
    return;
  }
  if (line.command == Command::extract) {
    if (operands.size() != 2) throw UsageError{"extract takes a FILE and a new DIR to unpack it into"};
    line.input = operands[0];
    line.extract_to = operands[1];
    return;
  }
  // Only build and pack get this far; list, verify and extract have returned, and they write no
  // OUTPUT.
  if (line.output.empty()) throw UsageError{word + " needs -o OUTPUT"};
  // The version block names the file the launcher is written to.
  line.product.original_filename = path_text(path_from_text(line.output).filename());
  if (from_folder) {
    if (operands.size() != 1) throw UsageError{word + " takes one APPDIR"};
    if (line.main_relative.empty()) throw UsageError{word + " needs --main REL, the main DLL below APPDIR"};
    line.input = operands[0];
    // Kept in the launcher, for list to show.
    if (line.command == Command::build) line.product.compression_level = line.compression.level;
  } else {
    if (!operands.empty()) throw UsageError{"build --attached-data takes no APPDIR"};
  }
}

}  // namespace

// The defaults are set before any option is read, so that an option simply overwrites them. The
// early returns for help and the version carry them too.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.product.name = TRAVEK_DEFAULT_PRODUCT_NAME;
  line.product.description = TRAVEK_DEFAULT_PRODUCT_DESCRIPTION;
  line.product.file_version = line.product.product_version = TRAVEK_DEFAULT_PRODUCT_VERSION;
  // hardware_concurrency() may return 0 when the count is unknown; the maximum keeps at least one
  // worker.
  line.compression.workers = std::max(1u, std::thread::hardware_concurrency());

  // Skips the program name, which needs argc to be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command_named = [](const std::string& word) -> std::optional<Command> {
    if (word == "build") return Command::build;
    if (word == "pack") return Command::pack;
    if (word == "list") return Command::list;
    if (word == "verify") return Command::verify;
    if (word == "extract") return Command::extract;
    return std::nullopt;
  };
  // The command is help by default, so returning the line unchanged is enough. An unknown word
  // after "help" falls back to the general help and is no error.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // "help build" is "build --help".
    if (args.size() > 1 && args[0] == "help") line.help_topic = command_named(args[1]).value_or(Command::help);
    return line;
  }
  if (args[0] == "--version") {
    line.command = Command::version;
    return line;
  }
  const std::string& word = args[0];
  std::optional<Command> named = command_named(word);
  if (!named) throw UsageError{"unknown command \"" + word + "\""};
  line.command = *named;
  // A command word alone asks what the command takes.
  if (args.size() == 1) {
    line.help_topic = line.command;
    line.command = Command::help;
    return line;
  }
  // Adds the command word in one place for every error of the options. The catch takes a reference
  // and rethrows the same object, so the caller sees the word; an unknown command throws before
  // this and leaves it empty.
  try {
    parse_command_options(line, args);
  } catch (UsageError& error) {
    error.command_word = word;
    throw;
  }
  return line;
}
