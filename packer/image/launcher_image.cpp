#include "packer/image/launcher_image.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

#include "format/constants_section.h"
#include "packer/attached_data/content_digest.h"
#include "packer/attached_data/writer.h"
#include "packer/folder/windows_names.h"
#include "packer/image/icon_file.h"
#include "packer/image/pe_checksum.h"
#include "packer/image/splash_image.h"
#include "packer/image/version_block.h"
#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/output_file.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRelocationSection[] = ".reloc";
constexpr char kResourceSection[] = ".rsrc";
constexpr uint32_t kResourceSectionCharacteristics = pe::kSectionInitializedData | pe::kSectionRead;
constexpr uint16_t kFirstIconId = 1;
constexpr uint16_t kResourceId = 1;
constexpr size_t kZeroChunkBytes = 1 << 16;
constexpr uint16_t kSubsystemWindowsGui = 2;
constexpr uint16_t kSubsystemWindowsConsole = 3;

// The directory spec's place holds the longest spec the launcher takes.
static_assert(TRAVEK_TARGET_DIRECTORY_SPEC_UNITS == kDirectorySpecUnitLimit + 1);
static_assert(TRAVEK_ATTACHED_DATA_DIGEST_BYTES == std::tuple_size_v<ContentDigest>);

// Text that is not valid UTF-8 becomes an empty string here, without an error, so settings have to
// be checked before they get this far.
std::u16string units(const std::string& text) { return utf8_to_utf16(text).value_or(u""); }

std::u16string company_name(const ProductSettings& product) { return units(product.company.value_or(product.name)); }

// Version texts that cannot be parsed give default numbers, while the strings keep the text as
// given. Both the check of the settings and the constructor build the block from this, so they
// measure the same content.
VersionInfo version_info(const ProductSettings& product) {
  std::u16string name = units(product.name);
  std::u16string original = product.original_filename.empty() ? name + u".exe" : units(product.original_filename);
  VersionInfo info{parse_version_numbers(product.file_version).value_or(VersionNumbers{}),
                   parse_version_numbers(product.product_version).value_or(VersionNumbers{}),
                   {{u"CompanyName", company_name(product)},
                    {u"FileDescription", name + u" - " + units(product.description)},
                    {u"FileVersion", units(product.file_version)},
                    {u"InternalName", name}}};
  if (product.copyright) info.strings.push_back({u"LegalCopyright", units(*product.copyright)});
  info.strings.insert(
      info.strings.end(),
      {{u"OriginalFilename", original}, {u"ProductName", name}, {u"ProductVersion", units(product.product_version)}});
  return info;
}

std::vector<uint8_t> read_whole_file(const fs::path& path) {
  MappedFile file(path);
  return {file.bytes().begin(), file.bytes().end()};
}

// The bytes behind the image's head, written straight to the output and
// summed for the checksum on the way.
class ChecksummedSink : public ByteSink {
 public:
  // The offset is the file position of the next byte and must agree with where the output stands,
  // because the checksum is told the position of each piece.
  ChecksummedSink(OutputFile& out, PeChecksum& checksum, uint64_t offset)
      : out_(out), checksum_(checksum), offset_(offset) {}

  using ByteSink::write;
  void write(const void* bytes, size_t count) override {
    checksum_.add(offset_, {static_cast<const uint8_t*>(bytes), count});
    out_.write(bytes, count);
    offset_ += count;
  }

  // Passes through write() so that padding counts in the checksum and the offset as well. 150000
  // zeros go out as 65536, 65536 and 18928 bytes.
  void write_zeros(uint64_t count) {
    static const std::vector<uint8_t> zeros(kZeroChunkBytes, 0);
    while (count > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
      write(zeros.data(), step);
      count -= step;
    }
  }

  const fs::path& final_path() const override { return out_.final_path(); }
  uint64_t offset() const { return offset_; }

 private:
  OutputFile& out_;
  PeChecksum& checksum_;
  uint64_t offset_;
};

// The attached data on its way into the image, its digest taken as it passes.
class DigestingSink : public ByteSink {
 public:
  // Covers only what is written through this sink; padding and resources go directly to the sink
  // behind it and stay out of the digest.
  explicit DigestingSink(ByteSink& next) : next_(next) {}

  using ByteSink::write;
  void write(const void* bytes, size_t count) override {
    digest_.update({static_cast<const uint8_t*>(bytes), count});
    next_.write(bytes, count);
  }
  const fs::path& final_path() const override { return next_.final_path(); }
  ContentDigest finish() { return digest_.finish(); }

 private:
  ByteSink& next_;
  Sha256 digest_;
};

// Clears the whole header first, so the fields not set here are zero and a short name is padded
// with zeros. A name that fills its field has no terminator.
void write_section_header(std::vector<uint8_t>& head, size_t at, const pe::Section& section) {
  std::memset(head.data() + at, 0, pe::kSectionHeaderBytes);
  std::memcpy(head.data() + at, section.name.data(), std::min(section.name.size(), pe::kSectionNameBytes));
  put_u32(head, at + pe::kSecVirtualSize, section.virtual_size);
  put_u32(head, at + pe::kSecVirtualAddress, section.virtual_address);
  put_u32(head, at + pe::kSecRawSize, section.raw_size);
  put_u32(head, at + pe::kSecRawOffset, section.raw_offset);
  put_u32(head, at + pe::kSecCharacteristics, section.characteristics);
}

// The prebuilt image is not one this packer knows how to complete.
PackError not_completable(const fs::path& image, const std::string& why) {
  // Returns the error instead of throwing it, so that each check shows its own throw.
  return PackError(image, "not a launcher image this packer can complete (" + why + ")");
}

}  // namespace

std::string product_settings_problem(const ProductSettings& settings) {
  auto text_problem = [](const std::string& text, const char* what) -> std::string {
    auto units = utf8_to_utf16(text);
    if (!units) return std::string(what) + " is not valid UTF-8";
    for (char16_t unit : *units)
      if (unit < 0x20 || unit == 0x7F) return std::string(what) + " holds a control character";
    return {};
  };
  if (settings.name.empty()) return "the product name is empty";
  if (settings.company && settings.company->empty()) return "the company name is empty";
  for (auto [text, what] :
       {std::pair{&settings.name, "the product name"}, std::pair{&settings.description, "the description"}})
    if (auto problem = text_problem(*text, what); !problem.empty()) return problem;
  if (settings.company)
    if (auto problem = text_problem(*settings.company, "the company name"); !problem.empty()) return problem;
  if (settings.copyright)
    if (auto problem = text_problem(*settings.copyright, "the copyright"); !problem.empty()) return problem;
  // Both names are also constants of the launcher, in places of fixed size.
  if (units(settings.name).size() >= TRAVEK_NAME_UNITS)
    return "the product name is longer than " + std::to_string(TRAVEK_NAME_UNITS - 1) + " UTF-16 units";
  if (company_name(settings).size() >= TRAVEK_NAME_UNITS)
    return "the company name is longer than " + std::to_string(TRAVEK_NAME_UNITS - 1) + " UTF-16 units";
  // The splash is the progress window's own form: a build that never shows the window has none.
  if (settings.splash && settings.console) return "--splash is for a GUI program; a console program shows no window";
  if (settings.splash && settings.no_progress_window) return "--splash and --no-progress-window contradict each other";
  if (!version_block_fits(version_info(settings)))
    return "the names, description and copyright are too long together for a version block (64 KiB)";
  if (auto problem = directory_spec_problem_text(settings.target_directory_spec); !problem.empty()) return problem;
  // {COMPANY} and {PRODUCT} put a name into the path as one folder level.
  const std::string& spec = settings.target_directory_spec;
  for (size_t open = spec.find('{'); open != std::string::npos; open = spec.find('{', open + 1)) {
    std::string token = spec.substr(open + 1, spec.find('}', open) - open - 1);
    for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (token == "PRODUCT") {
      if (std::string problem = windows_level_name_problem(units(settings.name)); !problem.empty())
        return "the product name \"" + settings.name + "\" cannot be a folder name, as --target-dir asks: " + problem;
    } else if (token == "COMPANY") {
      std::string company = settings.company.value_or(settings.name);
      if (std::string problem = windows_level_name_problem(company_name(settings)); !problem.empty())
        return std::string(settings.company ? "the company name \"" : "the product name \"") + company +
               "\" cannot be a folder name, as --target-dir asks: " + problem;
    }
  }
  return {};
}

namespace {

// The toolkit's manifest; for --admin with the level that asks for elevation
// in place of asInvoker, which the toolkit's manifest must hold once.
std::vector<uint8_t> manifest(const std::filesystem::path& path, bool admin) {
  std::vector<uint8_t> bytes = read_whole_file(path);
  if (!admin) return bytes;
  std::string text(bytes.begin(), bytes.end());
  const std::string invoker = "level=\"asInvoker\"";
  size_t at = text.find(invoker);
  if (at == std::string::npos || text.find(invoker, at + 1) != std::string::npos)
    throw PackError(path,
                    "the manifest does not ask for asInvoker once, so --admin cannot ask for elevation in its place");
  text.replace(at, invoker.size(), "level=\"requireAdministrator\"");
  return {text.begin(), text.end()};
}

std::string at_character(size_t at) { return " at character " + std::to_string(at + 1); }

// The text of spec's units [begin, end), as it was given.
std::string spec_text(const std::u16string& spec, size_t begin, size_t end) {
  return utf16_to_utf8(spec.substr(begin, end - begin));
}

// The level of spec that holds offset at: from the separator before it to the one after it.
std::string spec_level_at(const std::u16string& spec, size_t at) {
  size_t begin = spec.find_last_of(u"\\/", at == 0 ? 0 : at - 1);
  begin = begin == std::u16string::npos || at == 0 ? 0 : begin + 1;
  size_t end = spec.find_first_of(u"\\/", at);
  return spec_text(spec, begin, end == std::u16string::npos ? spec.size() : end);
}

// The tokens that stand for a variable a spec in Windows' %NAME% form names.
std::string percent_form_hint(const std::string& spec) {
  if (spec.size() < 3 || spec[0] != '%' || spec.find('%', 1) == std::string::npos) return {};
  std::string name = spec.substr(1, spec.find('%', 1) - 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string token = name == "LOCALAPPDATA"            ? "{CACHE_DIR}"
                      : name == "TEMP" || name == "TMP" ? "{TEMP}"
                      : name == "USERPROFILE"           ? "{HOME}"
                                                        : "";
  std::string hint = "; the launcher expands no %NAME% variable, its tokens do: ";
  if (!token.empty())
    return hint + token + " is %" + name + "%, as in \"" + token + spec.substr(name.size() + 2) + "\"";
  return hint + "{CACHE_DIR} (%LOCALAPPDATA%), {TEMP} (%TEMP%), {HOME} (%USERPROFILE%)";
}

}  // namespace

std::string directory_spec_problem_text(const std::string& spec) {
  auto units = utf8_to_utf16(spec);
  if (!units) return "--target-dir is not valid UTF-8";
  size_t at = 0;
  DirectorySpecProblem problem = directory_spec_problem(units->data(), units->size(), &at);
  std::string where = " at character " + std::to_string(at + 1) + " of \"" + spec + "\"";
  std::string given = "--target-dir \"" + spec + "\"";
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
      for (const auto& token : directory_spec_rules::kTokens)
        known += std::string(known.empty() ? "" : ", ") + token.name;
      return "--target-dir has an unknown token" + where + " (known: " + known + ")";
    }
    case DirectorySpecProblem::kRelative:
      return given +
             " is relative: it must start with a token such as {TEMP}, a drive (C:\\) or a UNC name "
             "(\\\\server\\share)" +
             percent_form_hint(spec);
    case DirectorySpecProblem::kBaseFolderAlone:
      return given +
             " names a folder that is there before any run, with nothing below it; the launcher unpacks into a "
             "folder of its own below one, such as \"{CACHE_DIR}\\MyCompany\\MyApp\"";
    case DirectorySpecProblem::kFolderTokenInside:
      return given + " has " + spec_text(*units, at, units->find(u'}', at) + 1) + at_character(at) +
             ": a folder token's value is a whole path, so it stands only at the start";
    case DirectorySpecProblem::kReservedCharacter:
      return given + " has \"" + spec_text(*units, at, at + 1) + "\"" + at_character(at) +
             ", which Windows refuses in a folder name (< > : \" | ? *)";
    case DirectorySpecProblem::kEndsInDotOrBlank:
      return given + " has the folder name \"" + spec_level_at(*units, at) +
             "\", which ends in a dot or a blank: Windows drops those, and the start would use another folder";
    case DirectorySpecProblem::kReservedDeviceName:
      return given + " has the folder name \"" + spec_level_at(*units, at) +
             "\", a device name Windows reserves (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, with any "
             "extension)";
  }
  return "--target-dir cannot be used";
}

LauncherImageWriter::LauncherImageWriter(const ProductSettings& product, const Toolkit& toolkit)
    : image_path_(toolkit.launcher_image), image_(read_whole_file(toolkit.launcher_image)) {
  std::optional<pe::Image> layout;
  try {
    layout = pe::Image::parse(image_);
  } catch (const pe::FormatError&) {
  }
  // Every section is copied or rewritten, so each must be all in the file.
  if (!layout ||
      std::ranges::any_of(layout->sections(), [&](const pe::Section& s) { return !layout->section_data(s); }))
    throw not_completable(image_path_, "no PE image");
  layout_ = std::move(*layout);
  std::span<const uint8_t> bytes = image_;
  if (!layout_.is_pe32_plus() || layout_.machine() != pe::kMachineAmd64)
    throw not_completable(image_path_, "not PE32+ for x86-64");
  uint32_t file_alignment = layout_.file_alignment(), section_alignment = layout_.section_alignment();
  if (file_alignment == 0 || (file_alignment & (file_alignment - 1)) || section_alignment < file_alignment ||
      (section_alignment & (section_alignment - 1)))
    throw not_completable(image_path_, "unusual alignments");
  const auto& sections = layout_.sections();
  if (sections.size() < 2 || sections.back().name != kRelocationSection ||
      sections[sections.size() - 2].name != TRAVEK_CONSTANTS_SECTION)
    throw not_completable(image_path_, "its last sections are not " TRAVEK_CONSTANTS_SECTION " and .reloc");
  for (const pe::Section& section : sections)
    if (section.name == kResourceSection) throw not_completable(image_path_, "it has resources already");
  const pe::Section& constants = sections[sections.size() - 2];
  const pe::Section& relocations = sections.back();
  if (constants.virtual_size != TRAVEK_ATTACHED_DATA_OFFSET || constants.raw_size < TRAVEK_ATTACHED_DATA_OFFSET ||
      std::memcmp(bytes.data() + constants.raw_offset, TRAVEK_CONSTANTS_MARKER, TRAVEK_CONSTANTS_MARKER_BYTES) != 0)
    throw not_completable(image_path_, "the constants section is not the empty placeholder");
  if (constants.raw_offset + constants.raw_size != relocations.raw_offset ||
      relocations.raw_offset + relocations.raw_size != image_.size())
    throw not_completable(image_path_, "something lies between or behind its last sections");
  if (layout_.directory_count() <= pe::kDirectoryBaseRelocation || layout_.data_directory(pe::kDirectoryResource).rva ||
      layout_.data_directory(pe::kDirectoryCertificate).rva)
    throw not_completable(image_path_, "unexpected data directories");
  uint32_t relocation_rva = layout_.data_directory(pe::kDirectoryBaseRelocation).rva;
  if (relocation_rva < relocations.virtual_address ||
      relocation_rva - relocations.virtual_address > relocations.virtual_size)
    throw not_completable(image_path_, "the base relocations are not in .reloc");
  if (layout_.section_table() + (sections.size() + 1) * pe::kSectionHeaderBytes > layout_.size_of_headers())
    throw not_completable(image_path_, "no room for one more section header");
  constants_ = read_launcher_constants(bytes.subspan(constants.raw_offset, TRAVEK_ATTACHED_DATA_OFFSET));
  if (constants_.gui_entry != layout_.entry_point() ||
      u16_at(bytes, layout_.optional_header() + pe::kOptSubsystem) != kSubsystemWindowsGui)
    throw not_completable(image_path_, "its entry is not the GUI start-up routine the constants name");

  console_ = product.console;
  constants_.compression_level = static_cast<uint8_t>(product.compression_level);
  constants_.launcher_flags = (product.no_progress_window ? TRAVEK_FLAG_NO_PROGRESS_WINDOW : 0) |
                              (product.keep_old_versions ? TRAVEK_FLAG_KEEP_OLD_VERSIONS : 0);
  constants_.product_name = units(product.name);
  constants_.company_name = company_name(product);
  constants_.file_version = units(product.file_version);
  constants_.product_version = units(product.product_version);
  constants_.target_directory_spec = units(product.target_directory_spec);
  VersionInfo version = version_info(product);
  if (!version_block_fits(version)) throw PackError("the version block does not fit its 64 KiB");
  std::vector<IconImage> icons = read_icon_file(product.icon ? *product.icon : toolkit.default_icon);
  resources_.push_back({pe::kResourceTypeManifest, kResourceId, manifest(toolkit.manifest, product.admin)});
  resources_.push_back({pe::kResourceTypeVersion, kResourceId, version_block(version)});
  resources_.push_back({pe::kResourceTypeGroupIcon, kResourceId, icon_group(icons, kFirstIconId)});
  for (size_t i = 0; i < icons.size(); ++i)
    resources_.push_back({pe::kResourceTypeIcon, static_cast<uint16_t>(kFirstIconId + i), std::move(icons[i].data)});
  if (product.splash)
    resources_.push_back({pe::kResourceTypeBitmap, kSplashResourceId, read_splash_image(*product.splash).dib});
}

void LauncherImageWriter::set_main_kind(pe::MainKind kind) {
  if (kind == pe::MainKind::console_program) console_ = true;
  if (kind == pe::MainKind::dll)
    constants_.launcher_flags &= ~uint32_t{TRAVEK_FLAG_MAIN_PROGRAM};
  else
    constants_.launcher_flags |= TRAVEK_FLAG_MAIN_PROGRAM;
}

void LauncherImageWriter::write(OutputFile& out, const std::function<void(ByteSink&)>& write_attached_data) const {
  const uint32_t file_alignment = layout_.file_alignment(), section_alignment = layout_.section_alignment();
  const std::vector<pe::Section>& image_sections = layout_.sections();
  pe::Section constants = image_sections[image_sections.size() - 2];
  pe::Section relocations = image_sections.back();
  const size_t data_offset = constants.raw_offset + TRAVEK_ATTACHED_DATA_OFFSET;
  if (out.bytes_written() != 0) throw std::logic_error("the launcher image must start its output file");

  // The head (headers, the sections before the constants, the constants)
  // goes in first as it is and is written again at the end, complete.
  std::vector<uint8_t> head(image_.begin(), image_.begin() + static_cast<ptrdiff_t>(data_offset));
  out.write(head);
  PeChecksum checksum;
  ChecksummedSink body(out, checksum, data_offset);
  DigestingSink attached_data(body);
  write_attached_data(attached_data);
  ContentDigest digest = attached_data.finish();
  uint64_t data_bytes = body.offset() - data_offset;
  if (data_bytes > kMaxAttachedDataBytes)
    throw PackError(out.final_path(),
                    "attached data of " + std::to_string(data_bytes) + " bytes is too large for an executable image");

  // The constants section grows by the attached data; the resources and
  // then the relocations follow it.
  uint64_t constants_bytes = TRAVEK_ATTACHED_DATA_OFFSET + data_bytes;
  constants.virtual_size = static_cast<uint32_t>(constants_bytes);
  constants.raw_size = static_cast<uint32_t>(pe::align_up(constants_bytes, file_alignment));
  body.write_zeros(constants.raw_offset + constants.raw_size - body.offset());

  pe::Section resources{.name = kResourceSection, .characteristics = kResourceSectionCharacteristics};
  resources.virtual_address =
      static_cast<uint32_t>(pe::align_up(constants.virtual_address + constants_bytes, section_alignment));
  std::vector<uint8_t> resource_bytes = resource_section(resources_, resources.virtual_address);
  resources.virtual_size = static_cast<uint32_t>(resource_bytes.size());
  resources.raw_size = static_cast<uint32_t>(pe::align_up(resource_bytes.size(), file_alignment));
  resources.raw_offset = static_cast<uint32_t>(body.offset());
  body.write(resource_bytes);
  body.write_zeros(resources.raw_size - resource_bytes.size());

  uint32_t old_relocation_rva = relocations.virtual_address;
  relocations.virtual_address =
      static_cast<uint32_t>(pe::align_up(resources.virtual_address + resources.virtual_size, section_alignment));
  relocations.raw_offset = static_cast<uint32_t>(body.offset());
  std::span<const uint8_t> image = image_;
  body.write(image.subspan(image_sections.back().raw_offset, image_sections.back().raw_size));
  uint64_t file_length = body.offset();

  // The section table, one longer, and the header fields that follow from it.
  std::vector<pe::Section> sections(image_sections.begin(), image_sections.end() - 2);
  sections.insert(sections.end(), {constants, resources, relocations});
  for (size_t i = sections.size() - 3; i < sections.size(); ++i)
    write_section_header(head, layout_.section_table() + i * pe::kSectionHeaderBytes, sections[i]);
  put_u16(head, layout_.coff_header() + pe::kCoffSectionCount, static_cast<uint16_t>(sections.size()));
  const size_t optional = layout_.optional_header();
  uint64_t initialized_data = 0;
  for (const pe::Section& section : sections)
    if (section.characteristics & pe::kSectionInitializedData) initialized_data += section.raw_size;
  put_u32(head, optional + pe::kOptSizeOfInitializedData, static_cast<uint32_t>(initialized_data));
  put_u32(
      head, optional + pe::kOptSizeOfImage,
      static_cast<uint32_t>(pe::align_up(relocations.virtual_address + relocations.virtual_size, section_alignment)));
  size_t resource_directory = optional + pe::kOptDirectoriesPe32Plus + pe::kDataDirectoryBytes * pe::kDirectoryResource;
  put_u32(head, resource_directory, resources.virtual_address);
  put_u32(head, resource_directory + 4, resources.virtual_size);
  size_t relocation_directory =
      optional + pe::kOptDirectoriesPe32Plus + pe::kDataDirectoryBytes * pe::kDirectoryBaseRelocation;
  put_u32(head, relocation_directory,
          u32_at(head, relocation_directory) - old_relocation_rva + relocations.virtual_address);

  // A console program starts through the run-time library's console routine.
  if (console_) {
    put_u16(head, optional + pe::kOptSubsystem, kSubsystemWindowsConsole);
    put_u32(head, optional + pe::kOptAddressOfEntryPoint, constants_.console_entry);
  }

  // The launcher's constants.
  LauncherConstants filled = constants_;
  filled.attached_data_size = data_bytes;
  filled.attached_data_digest = digest;
  write_launcher_constants(std::span(head).subspan(constants.raw_offset, TRAVEK_ATTACHED_DATA_OFFSET), filled);

  put_u32(head, optional + pe::kOptCheckSum, 0);
  checksum.add(0, head);
  put_u32(head, optional + pe::kOptCheckSum, checksum.value(file_length));
  out.write_at(0, head);
}
