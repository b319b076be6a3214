#include "packer/cli/usage.h"

#include <zstd.h>

#include <utility>

#include "format/directory_spec_rules.h"
#include "packer/cli/command_line.h"

namespace {

// What build and pack share: what goes in, the checks, compression.
const char kPackingOptions[] =
    "what is packed: every file below APPDIR except the output; a symbolic link as\n"
    "the file or folder it names; empty folders are left out, with a warning\n"
    "  --main REL             the main DLL, a path below APPDIR (/ or \\) or an\n"
    "                         absolute path inside it; it must be an x86-64 DLL\n"
    "                         that exports run_code\n"
    "  --exclude GLOB         leave out what GLOB matches, any number of times: a\n"
    "                         name at any depth (*.pdb), or with a slash a path\n"
    "                         below APPDIR (logs/*.txt); a folder with all it holds;\n"
    "                         a pattern that matches nothing is warned about\n"
    "  --follow-outside       also follow symbolic links that lead out of APPDIR\n"
    "  --strict               an import that no DLL in APPDIR and no DLL of Windows\n"
    "                         provides is an error, not a warning; all are listed\n"
    "  --search-dir DIR       where to find DLLs that APPDIR lacks, any number of\n"
    "                         times: an import that neither APPDIR nor Windows\n"
    "                         provides is taken in from the first DIR that holds it,\n"
    "                         beside the DLL that imports it, and so are its own\n"
    "                         (for mingw-w64's run-time DLLs: the compiler's folders)\n"
    "  --windows vista|7|8|10 the oldest Windows the application is for: the DLLs\n"
    "                         every Windows from it to 10 has count as provided\n"
    "                         (default vista, the launcher's own; 10 adds d3d12,\n"
    "                         ucrtbase, shcore...)\n"
    "\n"
    "compression:\n"
    "  --level N              zstd level 1..22 (default 19)\n"
    "  --workers N            compression threads (default: all hardware threads);\n"
    "                         the output is the same for any N\n"
    "\n"
    "messages:\n"
    "  --quiet                print nothing but warnings and errors\n";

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
    "                    [--no-progress-window] [--quiet]\n"
    "\n"
    "Packs every file below APPDIR, the main DLL first, and completes the prebuilt\n"
    "launcher around them. With --attached-data it uses a file made by 'pack'\n"
    "(or elsewhere) byte for byte, after checking it as 'verify' does;\n"
    "--unchecked takes it as it is (to try how a launcher meets damaged data).\n"
    "\n"
    "naming options (they fill the version block and the launcher's constants):\n"
    "  --name NAME            product name, at most 1023 UTF-16 units (default\n"
    "                         \"" TRAVEK_DEFAULT_PRODUCT_NAME
    "\"; a build without it says which name it used)\n"
    "  --company TEXT         company name, also the {COMPANY} token (default: NAME)\n"
    "  --copyright TEXT       the LegalCopyright text (default: none)\n"
    "  --description TEXT     short description (default \"" TRAVEK_DEFAULT_PRODUCT_DESCRIPTION
    "\")\n"
    "  --file-version A.B.C.D the file version, also the {VERSION} token; each part\n"
    "                         a decimal number 0..65535, and leading zeros are\n"
    "                         decimal too: 1.010.0.0 is 1.10.0.0 (default " TRAVEK_DEFAULT_PRODUCT_VERSION
    ")\n"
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
    "  --no-progress-window   no window while a GUI program unpacks, for an application\n"
    "                         that shows its own splash (by default a small window\n"
    "                         shows the progress when unpacking takes over 0.5 s and\n"
    "                         the program's error output leads nowhere)\n"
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
    "\n"
    "  --imports              each DLL with the DLLs it imports and where each is\n"
    "                         found: in the package, in Windows, or NOT FOUND; also\n"
    "                         before packing, as build would resolve them: every DLL\n"
    "                         of an APPDIR (--main REL when the main DLL is below its\n"
    "                         top folder), or a DLL and the DLLs beside it that it\n"
    "                         reaches; --search-dir and --windows as for build\n"
    "  --verbose              the figures of the format: entries, the entry stream,\n"
    "                         the compressed frame and its window\n"
    "  --json                 all of it as one JSON document (keys in the README)\n";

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
      return std::string(kBuild) + target_directory_token_lines() + kPackingOptions + kBuildToolkit;
    case Command::pack:
      return std::string(kPack) + kPackingOptions;
    case Command::list:
      return kList;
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
