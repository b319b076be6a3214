/*
 * Finds the attached data in a bare file or a launcher image, checks its framing and walks its
 * entries from first to last. locate picks the bytes; inspect_attached_data then tests header,
 * frame, pad byte and trailer before EntryStreamReader decodes anything. The reader only moves
 * forward, so the loop must take every name, size and data byte in stream order, even those nobody
 * wants. Entries go to the content sink and on_entry as they are decoded, so both may have
 * received some before a later fault throws.
 */
#include "packer/attached_data/inspection.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "format/attached_data.h"
#include "format/constants_section.h"
#include "format/directory_spec_rules.h"
#include "format/entry_name_rules.h"
#include "packer/folder/windows_names.h"
#include "packer/pe/image.h"
#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/pack_error.h"
#include "packer/system/unicode.h"

namespace fs = std::filesystem;

namespace {

// What is read of an entry to tell a PE image: far more than its headers need.
constexpr size_t kEntryHeadBytes = 4096;
// IMAGE_SUBSYSTEM_WINDOWS_CUI in the optional header.
constexpr uint16_t kConsoleSubsystem = 3;

// The bytes are a view into the mapped file and are valid only while that mapping lives. launcher
// is set only when the image has a constants section.
struct Located {
  std::span<const uint8_t> bytes;  // from "KAY" to the end of what may hold it
  bool in_executable = false;
  bool exact_length = true;  // the bytes end where the attached data must end
  std::optional<LauncherSettings> launcher;
};

// A NUL-terminated UTF-16 constant of at most `units` units.
std::u16string utf16_constant(std::span<const uint8_t> constants, size_t offset, size_t units) {
  std::u16string text;
  // A constant that fills all its units without a NUL is taken at full length.
  for (size_t i = 0; i < units; ++i) {
    char16_t unit = u16_at(constants, offset + 2 * i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// Relies on locate having checked the section's marker and length, since the indexing and the copy
// here test no bounds.
LauncherSettings settings_of(const pe::Image& image, std::span<const uint8_t> constants) {
  LauncherSettings settings;
  settings.name = utf16_constant(constants, TRAVEK_PRODUCT_NAME_OFFSET, TRAVEK_NAME_UNITS);
  settings.company = utf16_constant(constants, TRAVEK_COMPANY_NAME_OFFSET, TRAVEK_NAME_UNITS);
  settings.file_version = utf16_constant(constants, TRAVEK_FILE_VERSION_OFFSET, TRAVEK_VERSION_UNITS);
  settings.product_version = utf16_constant(constants, TRAVEK_PRODUCT_VERSION_OFFSET, TRAVEK_VERSION_UNITS);
  settings.target_directory_spec =
      utf16_constant(constants, TRAVEK_TARGET_DIRECTORY_SPEC_OFFSET, TRAVEK_TARGET_DIRECTORY_SPEC_UNITS);
  // Derived from the specification text rather than read from a constant of its own.
  settings.kept_directory = directory_spec_names_kept_directory(settings.target_directory_spec.c_str());
  settings.compression_level = constants[TRAVEK_COMPRESSION_LEVEL_OFFSET];
  std::memcpy(settings.digest.data(), constants.data() + TRAVEK_ATTACHED_DATA_DIGEST_OFFSET, settings.digest.size());
  // Comes from the image's optional header, not from the constants.
  settings.console = u16_at(image.bytes(), image.optional_header() + pe::kOptSubsystem) == kConsoleSubsystem;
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
  // A file that is no PE image is taken whole as attached data. exact_length keeps its default of
  // true, so bytes after the trailer will be refused.
  if (!image) return {bytes, false};
  // A cut or damaged launcher may still hold its attached data whole; it is
  // damaged all the same.
  if (std::string problem = image->section_table_problem(); !problem.empty())
    throw AttachedDataFault(file, "the launcher image is damaged: " + problem, true);
  if (auto constants = image->section_data(TRAVEK_CONSTANTS_SECTION)) {
    // The length test stands first, so the marker is not compared in a section too short for the
    // constants.
    if (constants->size() < TRAVEK_ATTACHED_DATA_OFFSET ||
        std::memcmp(constants->data(), TRAVEK_CONSTANTS_MARKER, TRAVEK_CONSTANTS_MARKER_BYTES) != 0)
      throw AttachedDataFault(file, "the launcher's constants section is damaged", true);
    uint64_t size = u64_at(*constants, TRAVEK_ATTACHED_DATA_SIZE_OFFSET);
    std::span<const uint8_t> data = constants->subspan(TRAVEK_ATTACHED_DATA_OFFSET);
    // Compared in 64 bits before the cast below, which therefore cannot cut the value. The section
    // may be longer than the stated size; first() drops the rest.
    if (size > data.size())
      throw AttachedDataFault(file,
                              "the launcher's constants give " + std::to_string(size) +
                                  " bytes of attached data, more than its section holds",
                              true);
    return {data.first(static_cast<size_t>(size)), true, true, settings_of(*image, *constants)};
  }
  auto rdata = image->section_data(".rdata");
  if (!rdata) throw AttachedDataFault(file, "an executable without a .rdata section holds no attached data", false);
  // The header and the frame magic are searched as one pattern, because the few header bytes alone
  // could turn up by chance in other data.
  uint8_t header_and_magic[kAttachedDataHeaderBytes + sizeof kZstdFrameMagic];
  std::memcpy(header_and_magic, kAttachedDataHeader, kAttachedDataHeaderBytes);
  std::memcpy(header_and_magic + kAttachedDataHeaderBytes, kZstdFrameMagic, sizeof kZstdFrameMagic);
  auto hit = std::search(rdata->begin(), rdata->end(), std::begin(header_and_magic), std::end(header_and_magic));
  if (hit == rdata->end()) throw AttachedDataFault(file, "no attached data found in the executable", false);
  // The end is not known here, so the view runs to the end of the section and exact_length is
  // false.
  return {rdata->subspan(static_cast<size_t>(hit - rdata->begin())), true, false};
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

InspectionSummary inspect_attached_data(const fs::path& file, bool check_main_dll,
                                        const std::function<void(const InspectedEntry&)>& on_entry, bool with_pe_images,
                                        EntryContentSink* content, bool with_digest) {
  // Must stay alive until the return, as the located bytes and the reader's input point into it.
  MappedFile mapped(file);
  Located located = locate(file, mapped.bytes());
  std::span<const uint8_t> data = located.bytes;
  // Without a main DLL check or a sink, entries whose names the launcher refuses are still listed.
  bool check_names = check_main_dll || content != nullptr;
  if (data.size() < kAttachedDataHeaderBytes ||
      std::memcmp(data.data(), kAttachedDataHeader, kAttachedDataHeaderBytes) != 0)
    throw AttachedDataFault(file, "the attached data header is not \"KAY\"", located.in_executable);
  std::span<const uint8_t> after_header = data.subspan(kAttachedDataHeaderBytes);
  // Finds the frame's length from its block headers without decoding, which gives the place of the
  // pad byte and the trailer.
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
  // For a frame of 1000 bytes the trailer must hold 1004.
  uint64_t trailer = u64_at(data, before_trailer);
  if (trailer != before_trailer)
    throw AttachedDataFault(file,
                            "the trailer holds " + std::to_string(trailer) + ", not " + std::to_string(before_trailer) +
                                " (4 + the frame's length)",
                            true);
  // Skipped for data found by search in .rdata, where other contents may follow.
  if (located.exact_length && data.size() != total)
    throw AttachedDataFault(file, std::to_string(data.size() - total) + " bytes follow the trailer", true);
  summary.attached_data_bytes = total;
  // Hashing reads all the attached data, so it is done on request or when no launcher settings
  // supply a stored digest. It covers the header through the trailer and nothing behind them.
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
    // Without a sink no chunk is allocated; with one, the data passes through in pieces of at most
    // one decode window.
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
      // Tested when a further non-zero unit arrives, so a name of exactly the limit is accepted.
      if (entry.name.size() == kMaxEntryNameUnits)
        throw AttachedDataFault(file,
                                "entry " + std::to_string(summary.entries + 1) + " has a name over " +
                                    std::to_string(kMaxEntryNameUnits) + " UTF-16 units",
                                true);
      entry.name.push_back(value);
    }
    if (entry.name.empty()) break;  // the terminator
    // Stands before begin_entry, so a sink that makes paths from names does not get a refused one.
    if (check_names && entry_name_problem(entry.name.data(), entry.name.size()) != EntryNameProblem::kNone)
      throw PackError(file, "entry " + std::to_string(summary.entries + 1) + " \"" + utf16_to_utf8(entry.name) +
                                "\" has a name the launcher refuses to unpack: " + entry_name_problem_text(entry.name));
    uint8_t size[kEntrySizeBytes];
    reader.read(size, kEntrySizeBytes);
    entry.size = u64_at(size, 0);
    bool check_this = summary.entries == 0 && check_main_dll;
    // The sink sees begin_entry, then the data in order, then end_entry; an empty entry may bring
    // no data or an empty piece.
    if (content) content->begin_entry(entry);
    if (check_this || with_pe_images) {
      // A shorter entry is read whole, and an empty one gives an empty head.
      std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(entry.size, kEntryHeadBytes)));
      reader.read(head.data(), head.size());
      // The first entry is the main DLL the child loads.
      if (check_this && !pe::is_dll_image(head))
        throw AttachedDataFault(file, "the first entry \"" + utf16_to_utf8(entry.name) + "\" is not a PE DLL image",
                                true);
      // The head has already left the stream, so the sink would miss the entry's first bytes
      // without this.
      pass_on(head);
      // The size limit bounds what is held in memory; a larger entry that starts with MZ is passed
      // through like other data. For one of 10000 bytes within the limit, the 4096 already read
      // are kept and 5904 more follow.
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
    // Called after the sink has closed the entry. The entry, with its image bytes, is gone at the
    // next turn, so a callback must copy what it wants to keep.
    if (on_entry) on_entry(entry);
  }
  if (summary.entries == 0) throw AttachedDataFault(file, "the entry stream holds no entry (no main DLL)", true);
  // Must come after the loop has read the terminator; it decodes the rest of the frame to prove
  // that nothing follows.
  reader.expect_end();
  // Includes names, sizes, skipped data and the terminator, as read counts them all.
  summary.entry_stream_bytes = reader.delivered();
  return summary;
}
