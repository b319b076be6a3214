/*
 * Builds a launcher executable by running outside tools in a scratch directory. The attached data
 * and the product strings become an assembler source, the manifest, icon and version texts a
 * resource script; each is compiled to an object, and both are linked with the toolkit's
 * libraries. The linker's arguments are borrowed from the compiler driver, which is asked for its
 * link command first. The helpers that convert text take the result of the UTF-8 conversion
 * without a check of their own, so the settings have to pass product_settings_problem before
 * build_launcher_image is called.
 */
#include "launcher_image.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

#include "content_digest.h"
#include "pack_error.h"
#include "subprocess.h"
#include "windows_names.h"

namespace fs = std::filesystem;

namespace {

// A string inside double quotes for the GNU assembler.
std::string assembler_string(const std::string& text) {
  // Without the escapes the assembler would read a backslash in a path as the start of an escape:
  // C:\new has to be written as C:\\new, or its \n becomes a line break.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A NUL-terminated UTF-16 string as .short units, so any name survives.
std::string utf16_directive(const std::string& text) {
  // The text must be valid UTF-8. "Ab" becomes 0x41, 0x62, 0, so the assembler source stays plain
  // ASCII whatever the name holds.
  std::u16string units = utf8_to_utf16(text).value();
  std::ostringstream out;
  out << "\t.short ";
  for (char16_t unit : units) out << "0x" << std::hex << static_cast<unsigned>(unit) << ", ";
  out << "0\n";
  return out.str();
}

// The launcher's target directory constants: travek_target_directory_spec,
// NUL-terminated UTF-16, and travek_attached_data_digest, the 32 bytes of the
// attached data's SHA-256.
std::string target_directory_constants_assembly(const std::string& target_directory_spec,
                                                const ContentDigest& attached_data_digest) {
  // The alignment is for the 16-bit units of the string; the digest after it is single bytes and
  // needs none.
  std::ostringstream out;
  out << "\t.p2align 1\n"
      << "\t.globl travek_target_directory_spec\n"
      << "travek_target_directory_spec:\n"
      << utf16_directive(target_directory_spec) << "\t.globl travek_attached_data_digest\n"
      << "travek_attached_data_digest:\n"
      << "\t.byte ";
  // The cast prints a number where a byte type would be streamed as a character. The numbers are
  // decimal, since the std::hex in utf16_directive stays in that function's own stream.
  for (size_t i = 0; i < attached_data_digest.size(); ++i)
    out << (i ? ", " : "") << static_cast<unsigned>(attached_data_digest[i]);
  out << "\n";
  return out.str();
}

std::string attached_data_assembly(const fs::path& attached_data, uint64_t size, const ProductSettings& product) {
  // The path is made absolute because the assembler runs in the scratch directory. The size, the
  // digest and .incbin each come from a separate look at the file, so it must not change until the
  // object is made. The size is stored as a constant because alignment may add bytes after the
  // data: 13 bytes are followed by 3 of padding, and the distance between the symbols would say
  // 16.
  std::ostringstream out;
  out << "# The attached data and the product strings the launcher reads as constants.\n"
      << "\t.section .rdata,\"dr\"\n"
      << "\t.globl travek_attached_data\n"
      << "travek_attached_data:\n"
      << "\t.incbin " << assembler_string(fs::absolute(attached_data).string()) << "\n"
      << "\t.p2align 3\n"
      << "\t.globl travek_attached_data_size\n"
      << "travek_attached_data_size:\n"
      << "\t.quad " << size << "\n"
      << "\t.p2align 1\n"
      << "\t.globl travek_product_name\n"
      << "travek_product_name:\n"
      << utf16_directive(product.name) << "\t.globl travek_product_version\n"
      << "travek_product_version:\n"
      << utf16_directive(product.version)
      << target_directory_constants_assembly(product.target_directory_spec, digest_of_file(attached_data));
  return out.str();
}

// The inside of an L"..." resource string: "" for a quote, \\ for a
// backslash and \xHHHH (windres reads at most four digits) for anything
// beyond ASCII.
std::string resource_string(const std::string& text) {
  std::string out;
  std::u16string units = utf8_to_utf16(text).value();
  for (char16_t unit : units) {
    if (unit == u'"') {
      out += "\"\"";
    } else if (unit == u'\\') {
      out += "\\\\";
    } else if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      // An escape is six characters and the NUL. All four digits are written so that a following
      // letter cannot be taken for another digit: U+00E9 and then "a" gives \x00E9a. A character
      // beyond U+FFFF arrives as two surrogates and becomes two escapes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%04X", static_cast<unsigned>(unit));
      out += escape;
    }
  }
  return out;
}

// The search resumes behind the inserted value, so a value that contains the field itself is not
// replaced again without end. The field must not be empty, as it would match everywhere.
void replace_all(std::string& text, const std::string& field, const std::string& value) {
  for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
    text.replace(at, field.size(), value);
}

std::string resource_script(const std::string& template_text, const ProductSettings& product) {
  std::string commas = product.version;
  for (char& c : commas)
    if (c == '.') c = ',';
  std::string script = template_text;
  replace_all(script, "@VERSION_COMMAS@", commas);
  replace_all(script, "@VERSION@", resource_string(product.version));
  replace_all(script, "@NAME@", resource_string(product.name));
  replace_all(script, "@DESCRIPTION@", resource_string(product.description));
  return script;
}

void run_tool(const std::vector<std::string>& arguments, const fs::path& directory, const char* step) {
  // A tool's output is shown only when it fails; warnings from a successful run are dropped.
  ProcessResult result = run_process(arguments, directory);
  if (result.exit_code == 0) return;
  std::fputs(result.output.c_str(), stderr);
  throw PackError(arguments[0], std::string(step) + " failed with exit code " + std::to_string(result.exit_code));
}

// Splits the driver's "-###" line: blanks separate, "..." quotes with
// backslash escapes inside.
std::vector<std::string> split_driver_line(const std::string& line) {
  // in_token is kept apart from the token's text so that "" still yields an empty argument. Quotes
  // may also start or end inside a token: a "b c"d "" gives three tokens, a, b cd and an empty
  // one. Outside quotes a backslash is an ordinary character.
  std::vector<std::string> tokens;
  std::string token;
  bool in_token = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) token += line[++i];
      else if (c == '"') quoted = false;
      else token += c;
    } else if (c == '"') {
      quoted = in_token = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_token) tokens.push_back(token), token.clear(), in_token = false;
    } else {
      token += c;
      in_token = true;
    }
  }
  // The last token usually has no blank behind it, because std::getline has removed the line
  // break.
  if (in_token) tokens.push_back(token);
  return tokens;
}

// The linker arguments the mingw-w64 driver would use (startup objects,
// library paths, the run-time libraries in their order), for lld instead of
// GNU ld, which always sets extra file characteristics.
std::vector<std::string> driver_link_arguments(const Toolchain& tools, const std::vector<std::string>& inputs,
                                               const fs::path& directory) {
  // With -### the driver prints its commands without running them. The options still matter, as
  // they choose what it lists: -municode the startup object for a wide-character entry point,
  // -static the static run-time libraries.
  std::vector<std::string> query = {tools.cxx_driver.string(), "-###", "-municode", "-mwindows", "-static"};
  query.insert(query.end(), inputs.begin(), inputs.end());
  // This output name comes back among the borrowed arguments and so names the file
  // build_launcher_image reads after linking.
  query.insert(query.end(), {"-o", "launcher.exe"});
  ProcessResult result = run_process(query, directory);
  if (result.exit_code != 0) {
    std::fputs(result.output.c_str(), stderr);
    throw PackError(tools.cxx_driver, "cannot tell its link command");
  }
  // GCC prints these commands on standard error, so the captured output has to include that
  // stream.
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> tokens = split_driver_line(line);
    // collect2 is GCC's wrapper around the linker and takes the linker's arguments. Its own path,
    // token 0, is left out, since the caller puts lld's path in front.
    if (tokens.empty() || fs::path(tokens[0]).filename() != "collect2") continue;
    std::vector<std::string> arguments;
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (tokens[i] == "-plugin") {
        ++i;  // and its argument: lld runs no GCC plugin
      } else if (!tokens[i].starts_with("-plugin-opt")) {
        arguments.push_back(tokens[i]);
      }
    }
    return arguments;
  }
  throw PackError(tools.cxx_driver, "its -### output holds no collect2 line");
}

}  // namespace

// The order of the checks matters: the name and the directory spec are checked before the loop
// over the tokens, which converts the name unchecked and expects balanced braces. An empty
// description is accepted, an empty name is not.
std::string product_settings_problem(const ProductSettings& settings) {
  auto text_problem = [](const std::string& text, const char* what) -> std::string {
    auto units = utf8_to_utf16(text);
    if (!units) return std::string(what) + " is not valid UTF-8";
    for (char16_t unit : *units)
      if (unit < 0x20 || unit == 0x7F) return std::string(what) + " holds a control character";
    return {};
  };
  if (settings.name.empty()) return "the product name is empty";
  if (auto problem = text_problem(settings.name, "the product name"); !problem.empty()) return problem;
  if (auto problem = text_problem(settings.description, "the description"); !problem.empty()) return problem;
  if (auto problem = directory_spec_problem_text(settings.target_directory_spec); !problem.empty()) return problem;
  // {COMPANY} and {PRODUCT} put the name into the path as one folder level.
  const std::string& spec = settings.target_directory_spec;
  // The spec has passed its check, so each "{" has its "}". For {PRODUCT}\bin the braces are at 0
  // and 8, and the length 8 - 0 - 1 takes the 7 letters between them. Upper-casing makes {Product}
  // count as well.
  for (size_t open = spec.find('{'); open != std::string::npos; open = spec.find('{', open + 1)) {
    std::string token = spec.substr(open + 1, spec.find('}', open) - open - 1);
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (token != "COMPANY" && token != "PRODUCT") continue;
    if (std::string problem = windows_level_name_problem(utf8_to_utf16(settings.name).value()); !problem.empty())
      return "the product name \"" + settings.name + "\" cannot be a folder name, as --target-dir asks: " + problem;
  }
  return {};
}

std::string directory_spec_problem_text(const std::string& spec) {
  auto units = utf8_to_utf16(spec);
  if (!units) return "--target-dir is not valid UTF-8";
  size_t at = 0;
  DirectorySpecProblem problem = directory_spec_problem(units->data(), units->size(), &at);
  // The position is counted from zero and shown from one.
  std::string where = " at character " + std::to_string(at + 1) + " of \"" + spec + "\"";
  switch (problem) {
    case DirectorySpecProblem::kNone:
      return {};
    case DirectorySpecProblem::kEmpty:
      return "--target-dir is empty";
    case DirectorySpecProblem::kTooLong:
      return "--target-dir is longer than " + std::to_string(kDirectorySpecUnitLimit) + " characters";
    case DirectorySpecProblem::kControlCharacter:
      return "--target-dir holds a control character" + where;
    case DirectorySpecProblem::kUnclosedToken:
      return "--target-dir has a \"{\" without its \"}\"" + where;
    case DirectorySpecProblem::kStrayBrace:
      return "--target-dir has a \"}\" without its \"{\"" + where;
    case DirectorySpecProblem::kEmptyToken:
      return "--target-dir has an empty token \"{}\"" + where;
    case DirectorySpecProblem::kUnknownToken: {
      std::string known;
      // The list is read from the rules' own table, so a token added there appears in the message
      // too.
      for (const auto& token : directory_spec_rules::kTokenNames) known += std::string(known.empty() ? "" : ", ") + token.name;
      return "--target-dir has an unknown token" + where + " (known: " + known + ")";
    }
  }
  // Reached only by a value the switch does not list. Leaving out a default lets the compiler warn
  // when a new problem kind has no message.
  return "--target-dir cannot be used";
}

void build_launcher_image(const fs::path& attached_data, const ProductSettings& product, const Toolkit& toolkit,
                          const Toolchain& tools, OutputFile& out) {
  // The scratch directory has to last until the finished file has been copied out; the tools run
  // inside it, which is why their arguments can use bare file names.
  WorkDirectory work;
  const fs::path& dir = work.path();
  std::error_code error;
  uint64_t size = fs::file_size(attached_data, error);
  if (error) throw PackError(attached_data, "cannot examine: " + error.message());

  write_text_file(dir / "attached_data.S", attached_data_assembly(attached_data, size, product));
  run_tool({tools.c_compiler.string(), "-c", "attached_data.S", "-o", "attached_data.o"}, dir, "assembling");

  fs::copy_file(toolkit.manifest, dir / "travek.manifest", error);
  // A successful copy clears the error code, so the second copy runs only if the first went well;
  // otherwise it could hide the failure. Whatever the chosen icon is called, it gets the fixed
  // name icon.ico here.
  if (!error) fs::copy_file(product.icon ? *product.icon : toolkit.default_icon, dir / "icon.ico", error);
  if (error) throw PackError(dir, "cannot copy the resource files: " + error.message());
  write_text_file(dir / "launcher.rc", resource_script(read_text_file(toolkit.resource_template), product));
  // Naming a preprocessor replaces the command windres would run by itself, so its usual switches
  // are given again: -E to stop after preprocessing, -xc because the compiler does not take .rc
  // for C source, and RC_INVOKED, which makes the Windows headers hide what a resource compiler
  // cannot read.
  run_tool({tools.windres.string(), "--preprocessor=" + tools.c_compiler.string(), "--preprocessor-arg=-E",
            "--preprocessor-arg=-xc", "--preprocessor-arg=-DRC_INVOKED", "-O", "coff", "-i", "launcher.rc", "-o",
            "resources.o"},
           dir, "compiling the resources");

  std::vector<std::string> link = {tools.linker.string()};
  for (auto& argument : driver_link_arguments(
           tools, {"attached_data.o", "resources.o", toolkit.launcher_library.string(), toolkit.zstd_library.string()},
           dir))
    link.push_back(std::move(argument));
  // The image header: GUI subsystem 6.0, 16 MiB stack, 1 MiB heap, 4 KiB
  // committed each, and no time stamp so equal inputs give equal bytes. The
  // symbol table is left out: users ship the file, nobody debugs it. Sections
  // aligned to pages in the file as in memory let the loader map the
  // attached data from the file instead of copying it into private memory.
  link.insert(link.end(), {"--major-subsystem-version", "6", "--minor-subsystem-version", "0", "--stack",
                           "16777216,4096", "--heap", "1048576,4096", "--no-insert-timestamp", "--strip-all",
                           "--file-alignment", "4096"});
  run_tool(link, dir, "linking");
  // The output receives its first bytes only here, so a step that fails earlier leaves it
  // untouched.
  out.append_file(dir / "launcher.exe");
}
