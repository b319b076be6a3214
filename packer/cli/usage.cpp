#include "packer/cli/usage.h"

#include <zstd.h>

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
    "                    [--no-progress-window] [--keep-old-versions] [--quiet]\n"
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

std::string version_text() {
  return std::string("travek-pack " TRAVEK_PACKER_VERSION " (libzstd ") + ZSTD_versionString() + ")";
}
