#include "packer/cli/usage.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "format/directory_spec_rules.h"
#include "packer/cli/command_line.h"

namespace {

// The column where an option's help starts, behind "  NAME PLACEHOLDER".
constexpr size_t kHelpColumn = 25;

// The usage lines of a group's options, from the table.
std::string option_lines(OptionGroup group) {
  std::string text;
  for (const OptionRow& row : option_table()) {
    if (row.group != group || !row.help) continue;
    std::string head = "  " + std::string(row.name) + (row.placeholder ? std::string(" ") + row.placeholder : "");
    // A head that reaches the column keeps two blanks before its help.
    text += head + (head.size() < kHelpColumn ? std::string(kHelpColumn - head.size(), ' ') : "  ");
    for (const char* line = row.help; *line;) {
      const char* end = std::strchr(line, '\n');
      if (line != row.help) text += std::string(kHelpColumn, ' ');
      text.append(line, end ? end : line + std::strlen(line));
      text += '\n';
      line = end ? end + 1 : line + std::strlen(line);
    }
  }
  return text;
}

// What build and pack share: what goes in, the checks, compression.
std::string packing_options() {
  return "what is packed: every file below APPDIR except the output; a symbolic link as\n"
         "the file or folder it names; empty folders are left out, with a warning\n" +
         option_lines(OptionGroup::packing) + "\ncompression:\n" + option_lines(OptionGroup::compression) +
         "\nmessages:\n" + option_lines(OptionGroup::messages);
}

// Shown for a topic without a text of its own. A new command needs a line here as well as a case
// in usage_text, or asking for its help falls back to this list.
const char kOverview[] =
    "travek-pack turns an application folder into one Windows executable.\n"
    "\n"
    "usage: travek-pack COMMAND ARGUMENTS\n"
    "\n"
    "commands:\n"
    "  build    pack an application folder into a launcher executable\n"
    "  pack     pack an application folder into a file for 'build --attached-data'\n"
    "  list     show the files packed in a launcher or a file made by 'pack'\n"
    "  verify   check a launcher or a file made by 'pack' byte by byte\n"
    "  extract  unpack the files packed in a launcher into a new folder\n"
    "\n"
    "travek-pack COMMAND --help (or the COMMAND alone) shows a command's options.\n"
    "travek-pack --version shows the packer's version.\n";

const char kBuild[] =
    "usage:\n"
    "  travek-pack build APPDIR --main REL -o OUT.exe [options]\n"
    "  travek-pack build --attached-data FILE -o OUT.exe [naming options] [--console]\n"
    "                    [--no-progress-window | --splash IMAGE] [--keep-old-versions] [--quiet]\n"
    "\n"
    "Packs every file below APPDIR, the main DLL first, and completes the prebuilt\n"
    "launcher around them. With --attached-data it uses a file made by 'pack'\n"
    "(or elsewhere) byte for byte, after checking it as 'verify' does;\n"
    "--unchecked takes it as it is (to try how a launcher meets damaged data).\n"
    "\n"
    "naming options (they fill the version block and the launcher's constants):\n";

// Between the naming options and the image's.
const char kBuildImage[] =
    "  (OriginalFilename is the name of OUT.exe)\n"
    "\n"
    "image:\n";

// --target-dir and --cache, with the tokens a directory spec takes.
const char kTargetDirectoryOptions[] =
    "\n"
    "target directory:\n"
    "  --target-dir SPEC      where the launcher unpacks (default \"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC
    "\",\n"
    "                         a fresh folder per run); a SPEC without a token that is\n"
    "                         new in every run (below) names a kept folder, unpacked\n"
    "                         once and reused; it starts with a token, a drive (C:\\)\n"
    "                         or a UNC name\n"
    "  --cache                the same as --target-dir \"" TRAVEK_CACHE_TARGET_DIRECTORY_SPEC
    "\"\n"
    "                         (the two are mutually exclusive)\n"
    "\n";

// The tokens of a SPEC, from the table the launcher expands them by.
std::string target_directory_token_lines() {
  using directory_spec_rules::TokenKind;
  const std::pair<TokenKind, const char*> groups[] = {{TokenKind::kFolder, "folders"},
                                                      {TokenKind::kBuildConstant, "the build's constants"},
                                                      {TokenKind::kRunIdentity, "new in every run"}};
  std::string lines = "target directory tokens (in any letter case):\n";
  for (const auto& [kind, heading] : groups) {
    lines += "  " + std::string(heading) + ":\n";
    for (const directory_spec_rules::Token& token : directory_spec_rules::kTokens) {
      if (token.kind != kind) continue;
      std::string name = std::string("{").append(token.name).append("}");
      lines += "    " + name + std::string(name.size() < 21 ? 21 - name.size() : 1, ' ') + token.help + "\n";
    }
  }
  return lines + "\n";
}

// After the options build shares with pack.
const char kBuildToolkit[] =
    "\n"
    "The packer runs no other program: it completes the prebuilt launcher image\n"
    "found next to it, in ../share/travek/, with the manifest and default icon.\n"
    "--toolchain-prefix P and --linker PROGRAM (and $TRAVEK_TOOLCHAIN_PREFIX,\n"
    "$TRAVEK_LINKER) are still accepted for old build scripts, and ignored.\n";

// Only the opening of pack's help; the blank line at its end separates it from the shared options.
// It lists no naming or image options, because the attached data alone has no launcher to carry
// them; they are given to build later.
const char kPack[] =
    "usage: travek-pack pack APPDIR --main REL -o FILE [options]\n"
    "\n"
    "Packs every file below APPDIR, the main DLL first, into FILE: the attached\n"
    "data alone, which 'build --attached-data FILE' turns into a launcher.\n"
    "\n";

const char kList[] =
    "usage: travek-pack list [--imports | --verbose] FILE\n"
    "       travek-pack list --imports APPDIR|DLL [--main REL] [--search-dir DIR] [--windows V]\n"
    "\n"
    "Shows the files packed in FILE, a launcher or a file made by 'pack', with\n"
    "their sizes, the main DLL first.\n"
    "\n";

// Describes what verified_summary in run.cpp checks, so a check added or dropped there belongs in
// this text too. One fault is named because the checks stop by throwing at the first. With --json
// the exit code still carries the verdict, 0 for sound and 1 for not.
const char kVerify[] =
    "usage: travek-pack verify [--json] FILE\n"
    "\n"
    "Checks FILE, a launcher or a file made by 'pack', as the launcher reads it:\n"
    "the launcher image's section table, its code and data against the toolkit's\n"
    "prebuilt launcher, the attached data header, the zstd frame\n"
    "(decoded to the end, its checksum compared), the pad byte, the trailer, every\n"
    "entry of the entry stream and its terminator, and that the first entry is a\n"
    "PE DLL. The first fault is named in the format's terms. --json prints the\n"
    "verdict as one JSON document (keys in the README).\n";

// extract_entries in run.cpp does no tidying of its own, so what is said here about a failure or
// Ctrl+C rests on extract_attached_data and has to change with it.
const char kExtract[] =
    "usage: travek-pack extract FILE DIR [--quiet]\n"
    "\n"
    "Unpacks every file packed in FILE, a launcher or a file made by 'pack', into\n"
    "DIR, a new folder, by the name rules the launcher keeps. On a failure or\n"
    "Ctrl+C DIR goes again with all it holds.\n";

}  // namespace

std::string usage_text(Command topic) {
  switch (topic) {
    case Command::build:
      return kBuild + option_lines(OptionGroup::naming) + kBuildImage + option_lines(OptionGroup::image) +
             kTargetDirectoryOptions + target_directory_token_lines() + packing_options() + kBuildToolkit;
    case Command::pack:
      return kPack + packing_options();
    case Command::list:
      return kList + option_lines(OptionGroup::list);
    case Command::verify:
      return kVerify;
    case Command::extract:
      return kExtract;
    default:
      return kOverview;
  }
}

namespace {

// The commands in the order of the overview, with the option places of each.
struct CommandPlaces {
  const char* word;
  Command command;
  unsigned places;
};
constexpr CommandPlaces kCommands[] = {
    {"build", Command::build, kInBuildFromFolder | kInBuildFromAttachedData},
    {"pack", Command::pack, kInPack},
    {"list", Command::list, kInList | kInListImports},
    {"verify", Command::verify, kInVerify},
    {"extract", Command::extract, kInExtract},
};

// Text as roff shows it: backslashes and minus signs escaped, no line
// starting with a control character.
std::string roff(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool line_start = i == 0 || text[i - 1] == '\n';
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

std::string joined_help(const char* help) {
  std::string text = help;
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

std::string man_page_text() {
  std::string page = ".TH TRAVEK-PACK 1 \"\" \"travek-pack " TRAVEK_PACKER_VERSION "\" \"User Commands\"\n";
  page += ".SH NAME\ntravek\\-pack \\- turn an application folder into one Windows executable\n";
  page += ".SH SYNOPSIS\n";
  for (const CommandPlaces& command : kCommands)
    page += ".B travek\\-pack " + std::string(command.word) + "\n[\\fIoptions\\fR] ...\n.br\n";
  page += ".SH DESCRIPTION\n.nf\n" + roff(usage_text(Command::help)) + ".fi\n";
  for (const CommandPlaces& command : kCommands)
    page += ".SH " + roff(std::string(command.word)) + "\n.nf\n" + roff(usage_text(command.command)) + ".fi\n";
  page += ".SH OPTIONS\n";
  for (const OptionRow& row : option_table()) {
    page += ".TP\n.B " + roff(row.name) + (row.alias ? ", " + roff(row.alias) : "") +
            (row.placeholder ? " \\fI" + roff(row.placeholder) + "\\fR" : "") + "\n";
    std::string words = row.help ? joined_help(row.help) : "as the command's usage above says";
    std::string takes;
    for (const CommandPlaces& command : kCommands)
      if (row.places & command.places) takes += (takes.empty() ? "" : ", ") + std::string(command.word);
    page += roff(words) + " (" + roff(takes) + ")\n";
  }
  page +=
      ".SH EXIT STATUS\n0 done; 1 a failure (the line names the file and the problem); 2 a command line that "
      "cannot be used, or what a start of the launcher would refuse; 130 interrupted by Ctrl+C.\n";
  page += ".SH SEE ALSO\nThe toolkit's README.md, and travek\\-pack COMMAND \\-\\-help.\n";
  return page;
}

std::string bash_completion_text() {
  std::string script =
      "# bash completion for travek-pack, made from its option table\n"
      "_travek_pack() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} options\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"build pack list verify extract help --help --version\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  case $prev in\n";
  // An option's value: a folder, a choice, a file, or something only the user knows.
  for (const OptionRow& row : option_table()) {
    if (!row.placeholder) continue;
    std::string placeholder = row.placeholder;
    std::string names = row.name;
    if (row.alias) names.append("|").append(row.alias);
    std::string reply;
    if (placeholder.find('|') != std::string::npos) {
      std::string words = placeholder;
      std::replace(words.begin(), words.end(), '|', ' ');
      reply = "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
    } else if (placeholder == "DIR") {
      reply = "COMPREPLY=($(compgen -d -- \"$cur\"))";
    } else if (placeholder.find("FILE") != std::string::npos || placeholder == "OUT" || placeholder == "REL" ||
               placeholder == "PROGRAM") {
      reply = "COMPREPLY=($(compgen -f -- \"$cur\"))";
    } else {
      reply = "COMPREPLY=()";
    }
    script += "    " + names + ") " + reply + "; return ;;\n";
  }
  script += "  esac\n  case ${COMP_WORDS[1]} in\n";
  for (const CommandPlaces& command : kCommands) {
    std::string options;
    for (const OptionRow& row : option_table()) {
      if (!(row.places & command.places)) continue;
      if (!options.empty()) options += ' ';
      options += row.name;
      if (row.alias) options.append(" ").append(row.alias);
    }
    script.append("    ").append(command.word).append(") options=\"").append(options).append("\" ;;\n");
  }
  script +=
      "    *) return ;;\n"
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -o filenames -F _travek_pack travek-pack\n";
  return script;
}

std::string version_text() {
  // The packer's version is fixed at compile time, while ZSTD_versionString asks the library in
  // use at run time, which can differ from the zstd header when libzstd is a shared library.
  return std::string("travek-pack " TRAVEK_PACKER_VERSION " (libzstd ") + ZSTD_versionString() + ")";
}
