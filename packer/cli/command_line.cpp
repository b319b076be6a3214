#include "packer/cli/command_line.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "packer/checks/windows_dlls.h"
#include "packer/folder/exclude_patterns.h"
#include "packer/image/launcher_image.h"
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

// The places that share their options.
constexpr unsigned kBuilds = kInBuildFromFolder | kInBuildFromAttachedData;
constexpr unsigned kFromFolder = kInBuildFromFolder | kInPack;
constexpr unsigned kPacks = kBuilds | kInPack;
constexpr unsigned kLists = kInList | kInListImports;

void set_version(CommandLine& line, OptionNotes& notes, const GivenOption& given) {
  std::string version = given.value();
  check_version(given.spelled, version);
  if (given.spelled != "--product-version") line.product.file_version = version;
  if (given.spelled != "--file-version") line.product.product_version = version;
  notes.naming_given = true;
}

void set_target_directory(CommandLine& line, OptionNotes& notes, const GivenOption& given) {
  if (notes.target_option == given.spelled) throw UsageError{given.spelled + " is given more than once"};
  if (!notes.target_option.empty()) throw UsageError{"--cache and --target-dir are mutually exclusive"};
  line.product.target_directory_spec = given.spelled == "--cache" ? TRAVEK_CACHE_TARGET_DIRECTORY_SPEC : given.value();
  notes.target_option = given.spelled;
  if (std::string problem = directory_spec_problem_text(line.product.target_directory_spec); !problem.empty())
    throw UsageError{problem};
}

// Every option: how it is spelled, where it applies, what it sets. The
// usage texts list them from here, in this order.
const OptionRow kOptions[] = {
    // what is packed
    {"--main", nullptr, "REL",
     "the main DLL, a path below APPDIR (/ or \\) or an\n"
     "absolute path inside it; it must be an x86-64 DLL\n"
     "that exports run_code, or an x86-64 GUI or console\n"
     "program, which the launcher starts (told by its image)",
     OptionGroup::packing, kFromFolder | kInListImports,
     [](auto& line, auto&, auto& given) { line.main_relative = given.value(); }},
    {"--exclude", nullptr, "GLOB",
     "leave out what GLOB matches, any number of times: a\n"
     "name at any depth (*.pdb), or with a slash a path\n"
     "below APPDIR (logs/*.txt); a folder with all it holds;\n"
     "a pattern that matches nothing is warned about",
     OptionGroup::packing, kFromFolder,
     [](auto& line, auto&, auto& given) {
       line.excludes.push_back(given.value());
       if (std::string problem = exclude_pattern_problem(line.excludes.back()); !problem.empty())
         throw UsageError{problem};
     }},
    {"--follow-outside", nullptr, nullptr, "also follow symbolic links that lead out of APPDIR", OptionGroup::packing,
     kFromFolder, [](auto& line, auto&, auto&) { line.follow_outside = true; }},
    {"--strict", nullptr, nullptr,
     "an import that no DLL in APPDIR and no DLL of Windows\n"
     "provides is an error, not a warning; all are listed",
     OptionGroup::packing, kFromFolder, [](auto& line, auto&, auto&) { line.strict = true; }},
    {"--search-dir", nullptr, "DIR",
     "where to find DLLs that APPDIR lacks, any number of\n"
     "times: an import that neither APPDIR nor Windows\n"
     "provides is taken in from the first DIR that holds it,\n"
     "beside the DLL that imports it, and so are its own\n"
     "(for mingw-w64's run-time DLLs: the compiler's folders)",
     OptionGroup::packing, kFromFolder | kInListImports,
     [](auto& line, auto&, auto& given) { line.search_dirs.push_back(given.value()); }},
    {"--windows", nullptr, "vista|7|8|10",
     "the oldest Windows the application is for: the DLLs\n"
     "every Windows from it to 10 has count as provided\n"
     "(default vista, the launcher's own; 10 adds d3d12,\n"
     "ucrtbase, shcore...)",
     OptionGroup::packing, kFromFolder | kInListImports,
     [](auto& line, auto&, auto& given) {
       std::string name = given.value();
       std::optional<WindowsVersion> version = windows_version_named(name);
       if (!version) throw UsageError{"--windows takes vista, 7, 8 or 10, not \"" + name + "\""};
       line.windows = *version;
     }},
    // compression
    {"--level", nullptr, "N", "zstd level 1..22 (default 19)", OptionGroup::compression, kFromFolder,
     [](auto& line, auto& notes, auto& given) {
       line.compression.level = static_cast<int>(parse_number(given.value(), 1, 22, "--level"));
       notes.level_given = true;
     }},
    {"--workers", nullptr, "N",
     "compression threads (default: all hardware threads);\n"
     "the output is the same for any N",
     OptionGroup::compression, kFromFolder,
     [](auto& line, auto&, auto& given) {
       line.compression.workers = parse_number(given.value(), 1, 200, "--workers");
     }},
    // messages
    {"--quiet", "-q", nullptr, "print nothing but warnings and errors", OptionGroup::messages, kPacks | kInExtract,
     [](auto& line, auto&, auto&) { line.quiet = true; }},
    // naming, build alone
    {"--name", nullptr, "NAME",
     "product name, at most 1023 UTF-16 units (default\n"
     "\"" TRAVEK_DEFAULT_PRODUCT_NAME "\"; a build without it says which name it used)",
     OptionGroup::naming, kBuilds,
     [](auto& line, auto& notes, auto& given) {
       line.product.name = given.value();
       notes.naming_given = line.name_given = true;
     }},
    {"--company", nullptr, "TEXT", "company name, also the {COMPANY} token (default: NAME)", OptionGroup::naming,
     kBuilds,
     [](auto& line, auto& notes, auto& given) {
       line.product.company = given.value();
       notes.naming_given = true;
     }},
    {"--copyright", nullptr, "TEXT", "the LegalCopyright text (default: none)", OptionGroup::naming, kBuilds,
     [](auto& line, auto& notes, auto& given) {
       line.product.copyright = given.value();
       notes.naming_given = true;
     }},
    {"--description", nullptr, "TEXT", "short description (default \"" TRAVEK_DEFAULT_PRODUCT_DESCRIPTION "\")",
     OptionGroup::naming, kBuilds,
     [](auto& line, auto& notes, auto& given) {
       line.product.description = given.value();
       notes.naming_given = true;
     }},
    {"--file-version", nullptr, "A.B.C.D",
     "the file version, also the {VERSION} token; each part\n"
     "a decimal number 0..65535, and leading zeros are\n"
     "decimal too: 1.010.0.0 is 1.10.0.0 (default " TRAVEK_DEFAULT_PRODUCT_VERSION ")",
     OptionGroup::naming, kBuilds, set_version},
    {"--product-version", nullptr, "A.B.C.D", "the product version, likewise", OptionGroup::naming, kBuilds,
     set_version},
    {"--version", nullptr, "A.B.C.D", "sets both versions", OptionGroup::naming, kBuilds, set_version},
    {"--icon", nullptr, "FILE.ico",
     "icon group in place of the default icon; its images\n"
     "are PNGs or bitmaps",
     OptionGroup::naming, kBuilds,
     [](auto& line, auto& notes, auto& given) {
       line.product.icon = path_from_text(given.value());
       notes.naming_given = true;
     }},
    // image
    {"--console", nullptr, nullptr,
     "a console program (subsystem 3), for command-line\n"
     "applications: a prompt waits for it and it shares its\n"
     "console; by default a GUI program without a console,\n"
     "or a console one for a console main program",
     OptionGroup::image, kBuilds, [](auto& line, auto&, auto&) { line.product.console = true; }},
    {"--no-progress-window", nullptr, nullptr,
     "no window while a GUI program unpacks, for an application\n"
     "that shows its own splash (by default a small window\n"
     "shows the progress when unpacking takes over 0.5 s and\n"
     "the program's error output leads nowhere)",
     OptionGroup::image, kBuilds, [](auto& line, auto&, auto&) { line.product.no_progress_window = true; }},
    {"--admin", nullptr, nullptr,
     "the manifest asks for elevation (requireAdministrator in\n"
     "place of asInvoker): every start asks for an\n"
     "administrator's consent",
     OptionGroup::image, kBuilds, [](auto& line, auto&, auto&) { line.product.admin = true; }},
    {"--splash", nullptr, "IMAGE",
     "a BMP or PNG of at most 1024x768 shown, with the bar\n"
     "under it, in place of the progress window",
     OptionGroup::image, kBuilds,
     [](auto& line, auto&, auto& given) { line.product.splash = path_from_text(given.value()); }},
    {"--keep-old-versions", nullptr, nullptr,
     "with a kept folder: leave the kept folders of this\n"
     "product's other builds beside it (by default a start\n"
     "removes those that no run uses), for versions that run\n"
     "side by side on purpose",
     OptionGroup::image, kBuilds, [](auto& line, auto&, auto&) { line.product.keep_old_versions = true; }},
    // target directory: the usage's own lines name the directory spec's tokens
    {"--target-dir", nullptr, "SPEC", nullptr, OptionGroup::target_directory, kBuilds, set_target_directory},
    {"--cache", nullptr, nullptr, nullptr, OptionGroup::target_directory, kBuilds, set_target_directory},
    // list
    {"--imports", nullptr, nullptr,
     "each DLL with the DLLs it imports and where each is\n"
     "found: in the package, in Windows, or NOT FOUND; also\n"
     "before packing, as build would resolve them: every DLL\n"
     "of an APPDIR (--main REL when the main DLL is below its\n"
     "top folder), or a DLL and the DLLs beside it that it\n"
     "reaches; --search-dir and --windows as for build",
     OptionGroup::list, kLists, [](auto& line, auto&, auto&) { line.show_imports = true; }},
    {"--verbose", "-v", nullptr,
     "the figures of the format: entries, the entry stream,\n"
     "the compressed frame and its window",
     OptionGroup::list, kLists, [](auto& line, auto&, auto&) { line.verbose = true; }},
    {"--json", nullptr, nullptr, "all of it as one JSON document (keys in the README)", OptionGroup::list,
     kLists | kInVerify, [](auto& line, auto&, auto&) { line.json = true; }},
    // described by the usage's own words
    {"--output", "-o", "OUT", nullptr, OptionGroup::none, kPacks,
     [](auto& line, auto&, auto& given) { line.output = given.value(); }},
    {"--attached-data", nullptr, "FILE", nullptr, OptionGroup::none, kBuilds,
     [](auto& line, auto&, auto& given) { line.attached_data = given.value(); }},
    {"--unchecked", nullptr, nullptr, nullptr, OptionGroup::none, kBuilds,
     [](auto& line, auto&, auto&) { line.unchecked = true; }},
    // No toolchain takes part any more: the value is taken and left.
    {"--toolchain-prefix", nullptr, "P", nullptr, OptionGroup::none, kPacks,
     [](auto&, auto&, auto& given) { given.value(); }},
    {"--linker", nullptr, "PROGRAM", nullptr, OptionGroup::none, kPacks,
     [](auto&, auto&, auto& given) { given.value(); }},
    {"--help", "-h", nullptr, nullptr, OptionGroup::none, kInAnyPlace,
     [](auto& line, auto&, auto&) {
       line.help_topic = line.command;
       line.command = Command::help;
     }},
};

// Where the command line is used: the place whose options apply.
unsigned option_place(const CommandLine& line, bool from_folder) {
  switch (line.command) {
    case Command::build:
      return from_folder ? kInBuildFromFolder : kInBuildFromAttachedData;
    case Command::pack:
      return kInPack;
    case Command::list:
      return line.show_imports ? kInListImports : kInList;
    case Command::verify:
      return kInVerify;
    case Command::extract:
      return kInExtract;
    default:
      return 0;
  }
}

// The edits (a unit added, dropped or changed) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean X?)" for the nearest of the names, when one is near enough
// to be a slip: a third of its length, at least two edits.
std::string nearest_hint(const std::string& given, const std::vector<std::string>& names) {
  const std::string* nearest = nullptr;
  size_t distance = 0;
  for (const std::string& name : names) {
    size_t edits = edit_distance(given, name);
    if (nearest && edits >= distance) continue;
    nearest = &name;
    distance = edits;
  }
  if (!nearest || distance > std::max<size_t>(2, nearest->size() / 3)) return {};
  return " (did you mean " + *nearest + "?)";
}

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const OptionRow& row : option_table()) {
    names.push_back(row.name);
    if (row.alias) names.push_back(row.alias);
  }
  return names;
}

const OptionRow* option_named(const std::string& option) {
  for (const OptionRow& row : option_table())
    if (option == row.name || (row.alias && option == row.alias)) return &row;
  return nullptr;
}

// The options and operands behind the command word, checked against what
// the command takes.
void parse_command_options(CommandLine& line, const std::vector<std::string>& args) {
  const std::string& word = args[0];

  std::vector<std::string> operands;
  std::vector<std::pair<std::string, const OptionRow*>> given;  // every option, as it was spelled
  OptionNotes notes;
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
    if (option.size() <= 1 || option[0] != '-') {
      operands.push_back(option);
      continue;
    }
    const OptionRow* row = option_named(option);
    if (!row) throw UsageError{"unknown option \"" + option + "\"" + nearest_hint(option, option_names())};
    given.emplace_back(option, row);
    row->set(line, notes, GivenOption{option, value});
    if (line.command == Command::help) return;  // --help shows the usage, whatever follows
  }

  bool from_folder = line.command == Command::pack || (line.command == Command::build && line.attached_data.empty());
  if ((line.show_imports || line.verbose) && line.command != Command::list)
    throw UsageError{"--imports and --verbose belong to list"};
  if ((line.strict || line.follow_outside || !line.excludes.empty()) && !from_folder)
    throw UsageError{"--strict, --exclude and --follow-outside apply only when an APPDIR is packed"};
  // The import check's options also serve list --imports, which resolves before packing.
  bool resolves_imports = from_folder || (line.command == Command::list && line.show_imports);
  if ((!line.search_dirs.empty() || line.windows != WindowsVersion::vista) && !resolves_imports)
    throw UsageError{"--search-dir and --windows apply only when an APPDIR is packed, or to list --imports"};
  if (line.command == Command::list && !line.main_relative.empty() && !line.show_imports)
    throw UsageError{"--main belongs to list only with --imports, for an APPDIR"};
  if (line.command == Command::pack && !notes.target_option.empty())
    throw UsageError{"pack writes only the attached data; --target-dir and --cache belong to build"};
  if (line.command == Command::pack && notes.naming_given)
    throw UsageError{"pack writes only the attached data; naming options belong to build"};
  if (line.command == Command::pack && line.product.console)
    throw UsageError{"pack writes only the attached data; --console belongs to build"};
  if (line.command == Command::pack && line.product.no_progress_window)
    throw UsageError{"pack writes only the attached data; --no-progress-window belongs to build"};
  if (line.command == Command::pack && line.product.admin)
    throw UsageError{"pack writes only the attached data; --admin belongs to build"};
  if (line.command == Command::pack && line.product.keep_old_versions)
    throw UsageError{"pack writes only the attached data; --keep-old-versions belongs to build"};
  if (line.command == Command::build && !from_folder && notes.level_given)
    throw UsageError{"build --attached-data compresses nothing; --level does not apply"};
  if (line.unchecked && (line.command != Command::build || from_folder))
    throw UsageError{"--unchecked applies only to build --attached-data"};
  for (const auto& [option, row] : given)
    if (!(row->places & option_place(line, from_folder)))
      throw UsageError{option + " does not apply to " +
                       (line.command == Command::build && !from_folder ? "build --attached-data" : word)};
  if (line.show_imports && line.verbose)
    throw UsageError{"list takes --imports or --verbose, not both: --verbose adds the format's figures to the files"};
  if (line.json && line.verbose)
    throw UsageError{"list --json holds the files, the settings and the format's figures; it takes no --verbose"};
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

std::span<const OptionRow> option_table() { return kOptions; }

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  line.product.name = TRAVEK_DEFAULT_PRODUCT_NAME;
  line.product.description = TRAVEK_DEFAULT_PRODUCT_DESCRIPTION;
  line.product.file_version = line.product.product_version = TRAVEK_DEFAULT_PRODUCT_VERSION;
  line.compression.workers = std::max(1u, std::thread::hardware_concurrency());

  std::vector<std::string> args(argv + 1, argv + argc);
  auto command_named = [](const std::string& word) -> std::optional<Command> {
    if (word == "build") return Command::build;
    if (word == "pack") return Command::pack;
    if (word == "list") return Command::list;
    if (word == "verify") return Command::verify;
    if (word == "extract") return Command::extract;
    return std::nullopt;
  };
  line.no_command = args.empty();
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // "help build" is "build --help".
    if (args.size() > 1 && args[0] == "help") line.help_topic = command_named(args[1]).value_or(Command::help);
    return line;
  }
  if (args[0] == "--version") {
    line.command = Command::version;
    return line;
  }
  if (args.size() == 1 && (args[0] == "--help-man" || args[0] == "--help-bash-completion")) {
    line.command = args[0] == "--help-man" ? Command::man_page : Command::completion;
    return line;
  }
  const std::string& word = args[0];
  std::optional<Command> named = command_named(word);
  if (!named)
    throw UsageError{"unknown command \"" + word + "\"" +
                     nearest_hint(word, {"build", "pack", "list", "verify", "extract", "--version", "--help"})};
  line.command = *named;
  // A command word alone asks what the command takes.
  if (args.size() == 1) {
    line.help_topic = line.command;
    line.command = Command::help;
    return line;
  }
  try {
    parse_command_options(line, args);
  } catch (UsageError& error) {
    error.command_word = word;
    throw;
  }
  return line;
}
