#include "packer/attached_data/inspection.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <concepts>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "format/attached_data.h"
#include "format/constants_section.h"
#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"
#include "packer/folder/windows_names.h"
#include "packer/pe/image.h"
#include "packer/pe/little_endian.h"
#include "packer/pe/resources.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

namespace {

// What is read of an entry to tell a PE image: far more than its headers need.
constexpr size_t kEntryHeadBytes = 4096;
// IMAGE_SUBSYSTEM_WINDOWS_CUI in the optional header.
constexpr uint16_t kConsoleSubsystem = 3;
// An icon group: reserved, type and count, then 14 bytes per image.
constexpr size_t kIconGroupHeaderBytes = 6, kIconGroupEntryBytes = 14;

// The bytes are a view into the mapped file and are valid only while that mapping lives. launcher
// is set only when the image has a constants section.
struct Located {
  std::span<const uint8_t> bytes;  // from "KAY" to the end of what may hold it
  bool in_executable = false;
  bool exact_length = true;  // the bytes end where the attached data must end
  std::optional<LauncherSettings> launcher;
};

// The member of LauncherConstants that holds a field: the one mapping that
// both the writer and the reader go through.
template <class Constants, class Visit>
void visit_field(Constants& constants, ConstantsField field, Visit&& visit) {
  switch (field) {
    case ConstantsField::kMarker:
      return visit(constants.marker);
    case ConstantsField::kAttachedDataSize:
      return visit(constants.attached_data_size);
    case ConstantsField::kGuiEntry:
      return visit(constants.gui_entry);
    case ConstantsField::kConsoleEntry:
      return visit(constants.console_entry);
    case ConstantsField::kFileVersion:
      return visit(constants.file_version);
    case ConstantsField::kProductVersion:
      return visit(constants.product_version);
    case ConstantsField::kProductName:
      return visit(constants.product_name);
    case ConstantsField::kCompanyName:
      return visit(constants.company_name);
    case ConstantsField::kTargetDirectorySpec:
      return visit(constants.target_directory_spec);
    case ConstantsField::kCompressionLevel:
      return visit(constants.compression_level);
    case ConstantsField::kLauncherFlags:
      return visit(constants.launcher_flags);
    case ConstantsField::kAttachedDataDigest:
      return visit(constants.attached_data_digest);
  }
}

// A member whose type does not fit its field's place is a fault of this file.
void expect_encoding(const ConstantsFieldPlace& place, ConstantsEncoding encoding, bool fits) {
  if (place.encoding != encoding || !fits)
    throw std::logic_error("a constants field does not fit its member: " + std::to_string(place.offset));
}

template <std::unsigned_integral Number>
void read_field(std::span<const uint8_t> bytes, const ConstantsFieldPlace& place, Number& value) {
  expect_encoding(place, ConstantsEncoding::kNumber, place.bytes == sizeof(Number));
  uint64_t number = 0;
  for (size_t i = place.bytes; i-- > 0;) number = number << 8 | bytes[i];
  value = static_cast<Number>(number);
}
void read_field(std::span<const uint8_t> bytes, const ConstantsFieldPlace& place, std::u16string& text) {
  expect_encoding(place, ConstantsEncoding::kUtf16, place.bytes % 2 == 0);
  text.clear();
  for (size_t at = 0; at < place.bytes && u16_at(bytes, at) != 0; at += 2) text.push_back(u16_at(bytes, at));
}
template <size_t kBytes>
void read_field(std::span<const uint8_t> bytes, const ConstantsFieldPlace& place, std::array<uint8_t, kBytes>& value) {
  expect_encoding(place, ConstantsEncoding::kBytes, place.bytes == kBytes);
  std::memcpy(value.data(), bytes.data(), kBytes);
}

template <std::unsigned_integral Number>
void write_field(std::span<uint8_t> bytes, const ConstantsFieldPlace& place, Number value) {
  expect_encoding(place, ConstantsEncoding::kNumber, place.bytes == sizeof(Number));
  for (size_t i = 0; i < place.bytes; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}
void write_field(std::span<uint8_t> bytes, const ConstantsFieldPlace& place, const std::u16string& text) {
  expect_encoding(place, ConstantsEncoding::kUtf16, place.bytes % 2 == 0);
  if (2 * (text.size() + 1) > place.bytes) throw PackError("a product constant is longer than its place in the image");
  for (size_t i = 0; 2 * i < place.bytes; ++i) put_u16(bytes, 2 * i, i < text.size() ? text[i] : 0);
}
template <size_t kBytes>
void write_field(std::span<uint8_t> bytes, const ConstantsFieldPlace& place, const std::array<uint8_t, kBytes>& value) {
  expect_encoding(place, ConstantsEncoding::kBytes, place.bytes == kBytes);
  std::memcpy(bytes.data(), value.data(), kBytes);
}

// The strings of a version block's string tables, key by key; a node that
// does not fit ends the reading.
std::vector<std::pair<std::u16string, std::u16string>> version_strings(std::span<const uint8_t> block) {
  std::vector<std::pair<std::u16string, std::u16string>> strings;
  auto align = [](size_t at) { return (at + 3) & ~size_t{3}; };
  // A node: its length, its value's length, its type, its NUL-terminated key,
  // then on 32-bit boundaries its value and its children.
  struct Node {
    std::u16string key;
    size_t value = 0, children = 0, end = 0;
  };
  auto node_at = [&](size_t at, size_t limit) -> std::optional<Node> {
    if (at + 6 > limit) return std::nullopt;
    Node node;
    node.end = at + u16_at(block, at);
    if (node.end > limit || node.end < at + 6) return std::nullopt;
    size_t value_bytes = u16_at(block, at + 4) == 1 ? 2 * size_t{u16_at(block, at + 2)} : u16_at(block, at + 2);
    size_t key = at + 6;
    for (; key + 2 <= node.end && u16_at(block, key) != 0; key += 2) node.key.push_back(u16_at(block, key));
    node.value = align(key + 2);
    node.children = std::min(align(node.value + value_bytes), node.end);
    return node;
  };
  auto children = [&](const Node& parent, auto&& each) {
    for (size_t at = parent.children; at < parent.end; at = align(at)) {
      std::optional<Node> child = node_at(at, parent.end);
      if (!child) return;
      each(*child);
      at = child->end;
    }
  };
  std::optional<Node> root = node_at(0, block.size());
  if (!root) return strings;
  children(*root, [&](const Node& info) {
    if (info.key != u"StringFileInfo") return;
    children(info, [&](const Node& table) {
      children(table, [&](const Node& string) {
        std::u16string value;
        for (size_t at = string.value; at + 2 <= string.end && u16_at(block, at) != 0; at += 2)
          value.push_back(u16_at(block, at));
        strings.emplace_back(string.key, value);
      });
    });
  });
  return strings;
}

// The entries of the icon group, one per image.
std::vector<IconReading> icon_readings(std::span<const uint8_t> group) {
  std::vector<IconReading> icon;
  if (group.size() < kIconGroupHeaderBytes) return icon;
  size_t count = std::min<size_t>(u16_at(group, 4), (group.size() - kIconGroupHeaderBytes) / kIconGroupEntryBytes);
  for (size_t i = 0; i < count; ++i)
    icon.push_back(icon_reading(group.subspan(kIconGroupHeaderBytes + i * kIconGroupEntryBytes)));
  return icon;
}

LauncherSettings settings_of(const pe::Image& image, const LauncherConstants& read) {
  LauncherSettings settings;
  settings.name = read.product_name;
  settings.company = read.company_name;
  settings.file_version = read.file_version;
  settings.product_version = read.product_version;
  settings.target_directory_spec = read.target_directory_spec;
  settings.kept_directory = directory_spec_names_kept_directory(settings.target_directory_spec.c_str());
  settings.compression_level = read.compression_level;
  settings.digest = read.attached_data_digest;
  settings.progress_window = (read.launcher_flags & TRAVEK_FLAG_NO_PROGRESS_WINDOW) == 0;
  settings.prunes_old_versions = (read.launcher_flags & TRAVEK_FLAG_KEEP_OLD_VERSIONS) == 0;
  settings.main_program = (read.launcher_flags & TRAVEK_FLAG_MAIN_PROGRAM) != 0;
  settings.console = u16_at(image.bytes(), image.optional_header() + pe::kOptSubsystem) == kConsoleSubsystem;
  if (auto block = pe::resource_data(image, pe::kResourceTypeVersion)) {
    std::u16string before = settings.name + u" - ";
    for (auto& [key, value] : version_strings(*block)) {
      if (key == u"FileDescription")
        settings.description = value.starts_with(before) ? value.substr(before.size()) : value;
      if (key == u"LegalCopyright") settings.copyright = value;
    }
  }
  if (auto group = pe::resource_data(image, pe::kResourceTypeGroupIcon)) settings.icon = icon_readings(*group);
  // A BITMAPINFOHEADER: its size, the width, then the height (negative for rows top-down).
  if (auto splash = pe::resource_data(image, pe::kResourceTypeBitmap); splash && splash->size() >= 12) {
    int32_t height = static_cast<int32_t>(u32_at(*splash, 8));
    settings.splash = LauncherSettings::SplashReading{
        u32_at(*splash, 4), height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height)};
  }
  return settings;
}

// In a built launcher the attached data ends the constants section, with its
// length in the constant before it. Launchers made before that section
// existed hold it in the read-only data section: the first place there where
// the header meets a zstd frame's magic.
Located locate(const fs::path& file, std::span<const uint8_t> bytes) {
  std::optional<pe::Image> image;
  try {
    image = pe::Image::parse(bytes);
  } catch (const pe::FormatError& error) {
    throw AttachedDataFault(file, std::string("the launcher image is damaged: ") + error.what(), false);
  }
  if (!image) return {bytes, false, true, std::nullopt};
  // A cut or damaged launcher may still hold its attached data whole; it is
  // damaged all the same.
  if (std::string problem = image->section_table_problem(); !problem.empty())
    throw AttachedDataFault(file, "the launcher image is damaged: " + problem, true);
  if (auto section = image->section_data(TRAVEK_CONSTANTS_SECTION)) {
    if (section->size() < TRAVEK_ATTACHED_DATA_OFFSET)
      throw AttachedDataFault(file, "the launcher's constants section is damaged", true);
    LauncherConstants constants = read_launcher_constants(*section);
    if (std::memcmp(constants.marker.data(), TRAVEK_CONSTANTS_MARKER, TRAVEK_CONSTANTS_MARKER_BYTES) != 0)
      throw AttachedDataFault(file, "the launcher's constants section is damaged", true);
    std::span<const uint8_t> data = section->subspan(TRAVEK_ATTACHED_DATA_OFFSET);
    if (constants.attached_data_size > data.size())
      throw AttachedDataFault(file,
                              "the launcher's constants give " + std::to_string(constants.attached_data_size) +
                                  " bytes of attached data, more than its section holds",
                              true);
    return {data.first(static_cast<size_t>(constants.attached_data_size)), true, true, settings_of(*image, constants)};
  }
  auto rdata = image->section_data(".rdata");
  if (!rdata) throw AttachedDataFault(file, "an executable without a .rdata section holds no attached data", false);
  uint8_t header_and_magic[kAttachedDataHeaderBytes + sizeof kZstdFrameMagic];
  std::memcpy(header_and_magic, kAttachedDataHeader, kAttachedDataHeaderBytes);
  std::memcpy(header_and_magic + kAttachedDataHeaderBytes, kZstdFrameMagic, sizeof kZstdFrameMagic);
  auto hit = std::search(rdata->begin(), rdata->end(), std::begin(header_and_magic), std::end(header_and_magic));
  if (hit == rdata->end()) throw AttachedDataFault(file, "no attached data found in the executable", false);
  return {rdata->subspan(static_cast<size_t>(hit - rdata->begin())), true, false, std::nullopt};
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Exact reads from the decoded entry stream, over a default decompression
// context, as the launcher reads it.
class EntryStreamReader {
 public:
  // Keeps a reference to the path and a view of the frame, so both must outlive the reader.
  EntryStreamReader(const fs::path& file, std::span<const uint8_t> frame)
      : file_(file), context_(ZSTD_createDCtx()), in_{frame.data(), frame.size(), 0}, window_(kDecodeWindowBytes) {
    if (!context_) throw PackError("zstd: cannot create a decompression context");
  }

  // A null destination discards the bytes but still counts them as delivered. With 5 bytes left in
  // the window, a read of 12 takes 5, refills and takes 7.
  void read(void* destination, size_t count) {
    auto* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
      // A refill may give no bytes while zstd still takes in input; take is then 0 and the loop
      // asks again.
      if (next_ == filled_) refill("the entry stream ends inside an entry (no terminator)");
      size_t take = std::min(count, filled_ - next_);
      if (out) std::memcpy(out, window_.data() + next_, take), out += take;
      next_ += take;
      count -= take;
      delivered_ += take;
    }
  }

  // Skipped data must still be decoded. Steps of at most one window keep a 64-bit count within
  // size_t.
  void skip(uint64_t count) {
    while (count > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(count, window_.size()));
      read(nullptr, step);
      count -= step;
    }
  }

  // After the terminator: the frame must end here with nothing left over.
  void expect_end() {
    if (next_ != filled_) throw AttachedDataFault(file_, "the entry stream has data after its terminator", true);
    // The last content byte can be delivered before zstd reports the frame as finished, so
    // decoding goes on until it does. The null message makes an end without data acceptable here.
    while (!frame_done_) {
      refill(nullptr);
      if (filled_ != 0) throw AttachedDataFault(file_, "the entry stream has data after its terminator", true);
    }
    if (in_.pos != in_.size) throw AttachedDataFault(file_, "the zstd frame ends before its stated length", true);
  }

  uint64_t delivered() const { return delivered_; }

 private:
  // at_end_message is the fault to throw when the stream is over and a caller still needs bytes;
  // null means the end is expected.
  void refill(const char* at_end_message) {
    if (frame_done_) throw AttachedDataFault(file_, at_end_message, true);
    ZSTD_outBuffer out{window_.data(), window_.size(), 0};
    size_t result = ZSTD_decompressStream(context_.get(), &out, &in_);
    if (ZSTD_isError(result))
      throw AttachedDataFault(file_, std::string("cannot decode the attached data: ") + ZSTD_getErrorName(result),
                              true);
    // Zero means the frame is fully decoded and flushed. Without the second case, a call that
    // gives no output and has no input left would repeat forever.
    if (result == 0)
      frame_done_ = true;
    else if (out.pos == 0 && in_.pos == in_.size)
      throw AttachedDataFault(file_, "the zstd frame is truncated", true);
    next_ = 0;
    filled_ = out.pos;
    // The frame can finish on a call that yields nothing, and a waiting read must fail then too.
    if (at_end_message && filled_ == 0 && frame_done_) throw AttachedDataFault(file_, at_end_message, true);
  }

  const fs::path& file_;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context_;
  ZSTD_inBuffer in_;
  std::vector<uint8_t> window_;
  size_t next_ = 0;
  size_t filled_ = 0;
  bool frame_done_ = false;
  uint64_t delivered_ = 0;
};

}  // namespace

IconReading icon_reading(std::span<const uint8_t> description) {
  // A width or height of 0 stands for 256.
  return {description[0] ? description[0] : 256u, description[1] ? description[1] : 256u, u16_at(description, 6),
          u32_at(description, 8)};
}

LauncherConstants read_launcher_constants(std::span<const uint8_t> section) {
  LauncherConstants constants;
  for (const ConstantsFieldPlace& place : kConstantsFields)
    visit_field(constants, place.field,
                [&](auto& value) { read_field(section.subspan(place.offset, place.bytes), place, value); });
  return constants;
}

void write_launcher_constants(std::span<uint8_t> section, const LauncherConstants& constants) {
  for (const ConstantsFieldPlace& place : kConstantsFields)
    visit_field(constants, place.field,
                [&](const auto& value) { write_field(section.subspan(place.offset, place.bytes), place, value); });
}

InspectionSummary inspect_attached_data(const fs::path& file, bool check_main_dll,
                                        const std::function<void(const InspectedEntry&)>& on_entry, bool with_pe_images,
                                        EntryContentSink* content, bool with_digest) {
  MappedFile mapped(file);
  Located located = locate(file, mapped.bytes());
  std::span<const uint8_t> data = located.bytes;
  bool check_names = check_main_dll || content != nullptr;
  if (data.size() < kAttachedDataHeaderBytes ||
      std::memcmp(data.data(), kAttachedDataHeader, kAttachedDataHeaderBytes) != 0)
    throw AttachedDataFault(file, "the attached data header is not \"KAY\"", located.in_executable);
  std::span<const uint8_t> after_header = data.subspan(kAttachedDataHeaderBytes);
  size_t frame_bytes = ZSTD_findFrameCompressedSize(after_header.data(), after_header.size());
  if (ZSTD_isError(frame_bytes))
    throw AttachedDataFault(
        file, std::string("no complete zstd frame after the header: ") + ZSTD_getErrorName(frame_bytes), true);

  InspectionSummary summary;
  summary.in_executable = located.in_executable;
  summary.launcher = located.launcher;
  summary.frame_bytes = frame_bytes;
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, after_header.data(), frame_bytes) != 0)
    throw AttachedDataFault(file, "the zstd frame header cannot be read", true);
  summary.window_bytes = header.windowSize;

  // The pad byte and the trailer behind the frame.
  size_t total = frame_bytes + kAttachedDataFramingBytes;
  // The trailer counts the header, the frame and the pad byte.
  size_t before_trailer = kAttachedDataHeaderBytes + frame_bytes + kAttachedDataPadBytes;
  if (data.size() < total)
    throw AttachedDataFault(file, "the attached data ends before its pad byte and trailer", true);
  if (data[kAttachedDataHeaderBytes + frame_bytes] != kAttachedDataPad)
    throw AttachedDataFault(file, "the pad byte after the zstd frame is not 0x00", true);
  uint64_t trailer = u64_at(data, before_trailer);
  if (trailer != before_trailer)
    throw AttachedDataFault(file,
                            "the trailer holds " + std::to_string(trailer) + ", not " + std::to_string(before_trailer) +
                                " (4 + the frame's length)",
                            true);
  if (located.exact_length && data.size() != total)
    throw AttachedDataFault(file, std::to_string(data.size() - total) + " bytes follow the trailer", true);
  summary.attached_data_bytes = total;
  if (with_digest || !summary.launcher) {
    Sha256 digest;
    digest.update(data.first(total));
    summary.attached_data_digest = digest.finish();
  }

  // The bytes of an entry that nobody looks at are skipped; a content sink gets them.
  std::vector<uint8_t> chunk;
  auto pass_on = [&](std::span<const uint8_t> bytes) {
    if (content) content->write(bytes);
  };
  auto consume = [&](EntryStreamReader& reader, uint64_t count) {
    if (!content) return reader.skip(count);
    chunk.resize(kDecodeWindowBytes);
    while (count > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(count, chunk.size()));
      reader.read(chunk.data(), step);
      content->write({chunk.data(), step});
      count -= step;
    }
  };

  EntryStreamReader reader(file, after_header.subspan(0, frame_bytes));
  for (;;) {
    InspectedEntry entry;
    for (;;) {
      uint8_t unit[kEntryNameUnitBytes];
      reader.read(unit, kEntryNameUnitBytes);
      char16_t value = u16_at(unit, 0);
      if (value == 0) break;
      if (entry.name.size() == kMaxEntryNameUnits)
        throw AttachedDataFault(file,
                                "entry " + std::to_string(summary.entries + 1) + " has a name over " +
                                    std::to_string(kMaxEntryNameUnits) + " UTF-16 units",
                                true);
      entry.name.push_back(value);
    }
    if (entry.name.empty()) break;  // the terminator
    if (check_names && entry_name_problem(entry.name.data(), entry.name.size()) != EntryNameProblem::kNone)
      throw PackError(file, "entry " + std::to_string(summary.entries + 1) + " \"" + utf16_to_utf8(entry.name) +
                                "\" has a name the launcher refuses to unpack: " + entry_name_problem_text(entry.name));
    uint8_t size[kEntrySizeBytes];
    reader.read(size, kEntrySizeBytes);
    entry.size = u64_at(size, 0);
    bool first = summary.entries == 0;
    bool check_this = first && check_main_dll;
    if (content) content->begin_entry(entry);
    if (first || with_pe_images) {
      std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(entry.size, kEntryHeadBytes)));
      reader.read(head.data(), head.size());
      // The first entry is the main DLL the child loads, or the program the launcher starts.
      if (first) summary.main_kind = pe::main_kind_of(head);
      if (check_this && !summary.main_kind)
        throw AttachedDataFault(file,
                                "the first entry \"" + utf16_to_utf8(entry.name) +
                                    "\" is not a PE DLL image, nor a GUI or console program's",
                                true);
      if (check_this && summary.launcher && summary.launcher->main_program != (*summary.main_kind != pe::MainKind::dll))
        throw AttachedDataFault(file,
                                "the first entry \"" + utf16_to_utf8(entry.name) + "\" is a " +
                                    pe::main_kind_text(*summary.main_kind) + ", but the launcher's flags say it is " +
                                    (summary.launcher->main_program ? "a program" : "a DLL"),
                                true);
      pass_on(head);
      if (with_pe_images && head.size() >= 2 && head[0] == 'M' && head[1] == 'Z' && entry.size <= pe::kMaxImageBytes) {
        entry.pe_image = std::move(head);
        size_t have = entry.pe_image.size();
        entry.pe_image.resize(static_cast<size_t>(entry.size));
        reader.read(entry.pe_image.data() + have, entry.pe_image.size() - have);
        pass_on(std::span<const uint8_t>(entry.pe_image).subspan(have));
      } else {
        consume(reader, entry.size - head.size());
      }
    } else {
      consume(reader, entry.size);
    }
    if (content) content->end_entry();
    ++summary.entries;
    summary.data_bytes += entry.size;
    if (on_entry) on_entry(entry);
  }
  if (summary.entries == 0) throw AttachedDataFault(file, "the entry stream holds no entry (no main DLL)", true);
  reader.expect_end();
  summary.entry_stream_bytes = reader.delivered();
  return summary;
}
