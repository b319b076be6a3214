// The rows of the entry name rules and the directory spec rules, one source
// for both sides: the Wine tests run them against format/*.h as the launcher
// compiles it (wchar_t), the host tests as the packer compiles it (char16_t).
#pragma once

#include <stddef.h>

#include <string>

#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"

// A row's text in the units of one side; both are 16 bits wide.
template <typename Unit>
std::basic_string<Unit> rule_units(const char16_t *text, size_t filler = 0) {
  static_assert(sizeof(Unit) == sizeof(char16_t));
  std::basic_string<Unit> units;
  for (const char16_t *unit = text; *unit != u'\0'; ++unit) units += static_cast<Unit>(*unit);
  return units + std::basic_string<Unit>(filler, static_cast<Unit>('x'));
}

struct EntryNameRow {
  const char16_t *name;
  EntryNameProblem problem;
};

constexpr EntryNameRow kEntryNameRows[] = {
    // Names of files and folders as an application has them pass.
    {u"main.dll", EntryNameProblem::kNone},
    {u"a\\b\\c.txt", EntryNameProblem::kNone},
    {u".hidden", EntryNameProblem::kNone},
    {u"..a", EntryNameProblem::kNone},
    {u"name with spaces.txt", EntryNameProblem::kNone},
    {u"\u65e5\u672c\u8a9e.txt", EntryNameProblem::kNone},
    // Near a device name is no device name.
    {u"CONSOLE", EntryNameProblem::kNone},
    {u"nul_file.txt", EntryNameProblem::kNone},
    {u"COM0", EntryNameProblem::kNone},
    {u"LPT10", EntryNameProblem::kNone},
    // Levels that climb or stay ("..", ".") end in a dot.
    {u"..\\escaped.txt", EntryNameProblem::kEndsInDotOrBlank},
    {u"sub\\..\\..\\escaped.txt", EntryNameProblem::kEndsInDotOrBlank},
    {u".\\escaped.txt", EntryNameProblem::kEndsInDotOrBlank},
    {u"a\\.\\escaped.txt", EntryNameProblem::kEndsInDotOrBlank},
    {u"..", EntryNameProblem::kEndsInDotOrBlank},
    // An empty level: a leading, doubled or trailing backslash, or no name at all.
    {u"sub\\\\escaped.txt", EntryNameProblem::kEmptyLevel},
    {u"sub\\", EntryNameProblem::kEmptyLevel},
    {u"\\escaped.txt", EntryNameProblem::kEmptyLevel},
    {u"", EntryNameProblem::kEmptyLevel},
    // A drive or a stream needs ":", and the other separator "/": both are reserved.
    {u"C:\\escaped.txt", EntryNameProblem::kReservedCharacter},
    {u"C:escaped.txt", EntryNameProblem::kReservedCharacter},
    {u"escaped.txt:stream", EntryNameProblem::kReservedCharacter},
    {u"sub/../../escaped.txt", EntryNameProblem::kReservedCharacter},
    {u"/escaped.txt", EntryNameProblem::kReservedCharacter},
    // Control characters and the rest of what no Windows name holds.
    {u"esc\x01"
     u"aped.txt",
     EntryNameProblem::kControlCharacter},
    {u"tab\there", EntryNameProblem::kControlCharacter},
    {u"a<b", EntryNameProblem::kReservedCharacter},
    {u"a>b", EntryNameProblem::kReservedCharacter},
    {u"a\"b", EntryNameProblem::kReservedCharacter},
    {u"a|b", EntryNameProblem::kReservedCharacter},
    {u"a?b", EntryNameProblem::kReservedCharacter},
    {u"a*b", EntryNameProblem::kReservedCharacter},
    {u"trailing.", EntryNameProblem::kEndsInDotOrBlank},
    {u"trailing ", EntryNameProblem::kEndsInDotOrBlank},
    // Device names, in any letter case, with any extension, at any level.
    {u"NUL", EntryNameProblem::kReservedDeviceName},
    {u"con.txt", EntryNameProblem::kReservedDeviceName},
    {u"CON .log", EntryNameProblem::kReservedDeviceName},
    {u"sub\\COM1", EntryNameProblem::kReservedDeviceName},
    {u"lpt9.log", EntryNameProblem::kReservedDeviceName},
    // The superscript port digits and the console's own names are devices too.
    {u"COM\u00b9", EntryNameProblem::kReservedDeviceName},
    {u"com\u00b2.txt", EntryNameProblem::kReservedDeviceName},
    {u"sub\\COM\u00b3", EntryNameProblem::kReservedDeviceName},
    {u"LPT\u00b9", EntryNameProblem::kReservedDeviceName},
    {u"lpt\u00b2 .log", EntryNameProblem::kReservedDeviceName},
    {u"LPT\u00b3.x", EntryNameProblem::kReservedDeviceName},
    {u"CONIN$", EntryNameProblem::kReservedDeviceName},
    {u"conout$.txt", EntryNameProblem::kReservedDeviceName},
    {u"COM\u2074", EntryNameProblem::kNone},
    {u"CONIN", EntryNameProblem::kNone},
    {u"CONOUT$$", EntryNameProblem::kNone},
    {u"CONERR$", EntryNameProblem::kNone},
};

struct DirectorySpecRow {
  const char16_t *spec;
  size_t filler;  // that many 'x' follow the spec
  DirectorySpecProblem problem;
  size_t at;  // where the problem starts; not looked at without one
};

constexpr DirectorySpecRow kDirectorySpecRows[] = {
    // Literals and known tokens, in any letter case, pass.
    {u"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC, 0, DirectorySpecProblem::kNone, 0},
    {u"" TRAVEK_CACHE_TARGET_DIRECTORY_SPEC, 0, DirectorySpecProblem::kNone, 0},
    {u"C:\\plain\\folder", 0, DirectorySpecProblem::kNone, 0},
    {u"{tEmP}\\{random}", 0, DirectorySpecProblem::kNone, 0},
    {u"{TEMP}\\{PID}{COMPANY}{PRODUCT}{VERSION}{FILE_VERSION}{PRODUCT_VERSION}{RANDOM}{TIME_US}{TIME}", 0,
     DirectorySpecProblem::kNone, 0},
    {u"{PROGRAM_BASE}", 0, DirectorySpecProblem::kNone, 0},
    {u"{PROGRAM_DIR}\\data", 0, DirectorySpecProblem::kNone, 0},
    {u"{HOME}\\.app", 0, DirectorySpecProblem::kNone, 0},
    {u"{CACHE_DIR}\\My App\\v1.2", 0, DirectorySpecProblem::kNone, 0},
    {u"{TEMP}\\a b\\%USERNAME%\\{PRODUCT}.{PID}", 0, DirectorySpecProblem::kNone, 0},
    // A spec holds 1 to kDirectorySpecUnitLimit units.
    {u"", 0, DirectorySpecProblem::kEmpty, 0},
    {u"{TEMP}\\", kDirectorySpecUnitLimit - 7, DirectorySpecProblem::kNone, 0},
    {u"{TEMP}\\", kDirectorySpecUnitLimit - 6, DirectorySpecProblem::kTooLong, 0},
    // No control character, inside a token or out.
    {u"{TEMP}\\a\x01"
     u"b",
     0, DirectorySpecProblem::kControlCharacter, 8},
    {u"{\t}", 0, DirectorySpecProblem::kControlCharacter, 1},
    // Every "{" is closed by a "}" before the next "{"; a "}" closes one.
    {u"{TEMP", 0, DirectorySpecProblem::kUnclosedToken, 0},
    {u"{TEMP}\\{PID", 0, DirectorySpecProblem::kUnclosedToken, 7},
    {u"{TE{MP}", 0, DirectorySpecProblem::kUnclosedToken, 3},
    {u"{T\x01{MP}", 0, DirectorySpecProblem::kControlCharacter, 2},  // what stands first is reported
    {u"TEMP}", 0, DirectorySpecProblem::kStrayBrace, 4},
    // A token names one of the table, exactly.
    {u"{}", 0, DirectorySpecProblem::kEmptyToken, 0},
    {u"a\\{}", 0, DirectorySpecProblem::kEmptyToken, 2},
    {u"{TEMP}\\{NOPE}", 0, DirectorySpecProblem::kUnknownToken, 7},
    {u"{TEMP }", 0, DirectorySpecProblem::kUnknownToken, 0},
    {u"{TIM}", 0, DirectorySpecProblem::kUnknownToken, 0},
    {u"{PID}x{TIME_USX}", 0, DirectorySpecProblem::kUnknownToken, 6},
    // A spec starts with a token, a drive or a UNC name: never relative to the current directory.
    {u"foo\\bar", 0, DirectorySpecProblem::kRelative, 0},
    {u"\\rooted", 0, DirectorySpecProblem::kRelative, 0},
    {u"C:drive_relative", 0, DirectorySpecProblem::kRelative, 0},
    {u"z:/slash", 0, DirectorySpecProblem::kNone, 0},
    {u"\\\\server\\share\\x", 0, DirectorySpecProblem::kNone, 0},
    {u"%LOCALAPPDATA%\\MyApp", 0, DirectorySpecProblem::kRelative, 0},
    // A folder that is there before any run, with nothing below it, is no folder of the launcher's own: a kept
    // one would be refused at every start, and the end of a fresh one would remove it.
    {u"{TEMP}", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"{cache_dir}\\", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"{HOME}//", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"{PROGRAM_DIR}", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"{PROGRAM}", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"C:\\", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"d:/\\", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"\\\\server\\share\\", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    {u"\\\\server", 0, DirectorySpecProblem::kBaseFolderAlone, 0},
    // A folder token's value is a whole path, with a drive's ":": it stands only at the front.
    {u"{TEMP}\\{HOME}", 0, DirectorySpecProblem::kFolderTokenInside, 7},
    {u"C:\\{PROGRAM_BASE}", 0, DirectorySpecProblem::kFolderTokenInside, 3},
    {u"{TEMP}{CACHE_DIR}", 0, DirectorySpecProblem::kFolderTokenInside, 6},
    // Each level is a name Windows can make: no reserved character (a ":" names a stream or a drive)...
    {u"{TEMP}\\a:b", 0, DirectorySpecProblem::kReservedCharacter, 8},
    {u"C:\\x\\D:\\y", 0, DirectorySpecProblem::kReservedCharacter, 6},
    {u"{TEMP}:x", 0, DirectorySpecProblem::kReservedCharacter, 6},
    {u"{TEMP}\\a<b", 0, DirectorySpecProblem::kReservedCharacter, 8},
    {u"{TEMP}\\a>b", 0, DirectorySpecProblem::kReservedCharacter, 8},
    {u"{TEMP}\\\"q\"", 0, DirectorySpecProblem::kReservedCharacter, 7},
    {u"{TEMP}\\a|b", 0, DirectorySpecProblem::kReservedCharacter, 8},
    {u"{TEMP}\\why?", 0, DirectorySpecProblem::kReservedCharacter, 10},
    {u"{TEMP}\\*", 0, DirectorySpecProblem::kReservedCharacter, 7},
    {u"\\\\?\\C:\\x", 0, DirectorySpecProblem::kReservedCharacter, 2},
    // ...no last dot or blank, which Windows drops ("." and ".." climb or stay)...
    {u"{TEMP}\\..", 0, DirectorySpecProblem::kEndsInDotOrBlank, 8},
    {u"{TEMP}\\.\\x", 0, DirectorySpecProblem::kEndsInDotOrBlank, 7},
    {u"{TEMP}.", 0, DirectorySpecProblem::kEndsInDotOrBlank, 6},
    {u"{TEMP}\\app \\x", 0, DirectorySpecProblem::kEndsInDotOrBlank, 10},
    {u"C:\\app.", 0, DirectorySpecProblem::kEndsInDotOrBlank, 6},
    {u"{TEMP}\\{PRODUCT} ", 0, DirectorySpecProblem::kEndsInDotOrBlank, 16},
    // ...and no device name, in any letter case, with any extension, also before a token.
    {u"{TEMP}\\CON\\x", 0, DirectorySpecProblem::kReservedDeviceName, 7},
    {u"{TEMP}\\nul", 0, DirectorySpecProblem::kReservedDeviceName, 7},
    {u"C:\\com1.log\\x", 0, DirectorySpecProblem::kReservedDeviceName, 3},
    {u"{TEMP}\\Lpt9 .{PID}", 0, DirectorySpecProblem::kReservedDeviceName, 7},
    {u"\\\\server\\share\\AUX", 0, DirectorySpecProblem::kReservedDeviceName, 15},
    {u"{TEMP}\\CONIN$", 0, DirectorySpecProblem::kReservedDeviceName, 7},
    {u"{TEMP}\\CON{PID}", 0, DirectorySpecProblem::kNone, 0},
    {u"{TEMP}\\CONSOLE\\COM0\\prn_x", 0, DirectorySpecProblem::kNone, 0},
};

struct KeptDirectoryRow {
  const char16_t *spec;
  bool kept;
};

// A spec names a kept directory exactly when the expansion meets none of the
// run identity tokens, in any letter case.
constexpr KeptDirectoryRow kKeptDirectoryRows[] = {
    {u"" TRAVEK_DEFAULT_TARGET_DIRECTORY_SPEC, false},
    {u"" TRAVEK_CACHE_TARGET_DIRECTORY_SPEC, true},
    {u"{TEMP}\\travek_kept", true},
    {u"{HOME}\\{PROGRAM_BASE}-{FILE_VERSION}", true},
    {u"{TEMP}\\{pid}", false},
    {u"{TEMP}\\run_{Time}", false},
    {u"{TEMP}\\{time_us}", false},
    {u"{TEMP}\\{RANDOM}", false},
    // Read as the expansion reads them: an unfinished token expands to
    // nothing, and a "{" inside a token starts it afresh.
    {u"{TEMP}\\kept{RANDOM", true},
    {u"{TEMP}\\{a{PID}", false},
    {u"{TEMP}\\}{PID}}", false},  // a "}" outside a token is a literal
    {u"{TEMP}\\PID_TIME", true},
};
