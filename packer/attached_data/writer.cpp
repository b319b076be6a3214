#include "packer/attached_data/writer.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_jobSize and ZSTD_c_overlapLog
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "format/attached_data.h"
#include "packer/pe/little_endian.h"
#include "packer/system/file_io.h"
#include "packer/system/interruption.h"
#include "packer/system/output_file.h"
#include "packer/system/pack_error.h"

namespace {

constexpr size_t kReadChunkBytes = 4 << 20;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

void check_zstd(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw PackError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

// How far each job looks back into the previous one, as zstd picks it for the
// strategy: the stronger the search, the longer the overlap.
int overlap_log_for(ZSTD_strategy strategy) {
  switch (strategy) {
    case ZSTD_btultra2:
      return 9;
    case ZSTD_btultra:
    case ZSTD_btopt:
      return 8;
    case ZSTD_btlazy2:
    case ZSTD_lazy2:
      return 7;
    default:
      return 6;
  }
}

// Feeds the entry stream into one frame and writes whatever comes out.
class FrameCompressor {
 public:
  FrameCompressor(ByteSink& out, const CompressionSettings& settings, uint64_t stream_bytes,
                  CompressionProgress& progress)
      : out_(out), progress_(progress), context_(ZSTD_createCCtx()), output_(ZSTD_CStreamOutSize() * 8) {
    if (!context_) throw PackError("zstd: cannot create a compression context");
    ZSTD_compressionParameters params = ZSTD_getCParams(settings.level, stream_bytes, 0);
    window_log_ = std::min(params.windowLog, kMaxWindowLog);
    // Everything that shapes the frame is pinned here, so the bytes depend on
    // the input and the level alone; with at least one worker the job cuts
    // are the same for any number of workers.
    ZSTD_CCtx* c = context_.get();
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, settings.level), "level");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log_)), "window");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1), "checksum");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, static_cast<int>(std::max(settings.workers, 1u))),
               "workers (libzstd without thread support?)");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_jobSize, 1 << std::max(20u, window_log_ + 2)), "job size");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_overlapLog, overlap_log_for(params.strategy)), "overlap");
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_rsyncable, 0), "rsyncable");
    check_zstd(ZSTD_CCtx_setPledgedSrcSize(c, stream_bytes), "size");
  }

  ~FrameCompressor() {
    // Freeing a context waits until its workers finish the jobs they hold,
    // tens of seconds at high levels. An interrupted pack ends the process
    // right after, and the process's end takes the workers with it.
    if (interruption_requested()) static_cast<void>(context_.release());
  }
  FrameCompressor(const FrameCompressor&) = delete;
  FrameCompressor& operator=(const FrameCompressor&) = delete;

  void feed(const void* bytes, size_t count) { run(bytes, count, ZSTD_e_continue); }
  void end() { run(nullptr, 0, ZSTD_e_end); }
  uint64_t frame_bytes() const { return frame_bytes_; }

 private:
  void run(const void* bytes, size_t count, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{bytes, count, 0};
    for (;;) {
      stop_if_interrupted();
      ZSTD_outBuffer outb{output_.data(), output_.size(), 0};
      size_t remaining = ZSTD_compressStream2(context_.get(), &outb, &in, mode);
      check_zstd(remaining, "compression");
      if (outb.pos) {
        frame_bytes_ += outb.pos;
        if (frame_bytes_ + kAttachedDataFramingBytes > kMaxAttachedDataBytes)
          throw PackError(out_.final_path(), "the compressed application grows past " +
                                                 std::to_string(kMaxAttachedDataBytes) +
                                                 " bytes, too large for a Windows executable");
        out_.write(output_.data(), outb.pos);
      }
      // The workers take input well ahead of their output; the bar shows
      // what they have compressed, not what was read.
      progress_.update(ZSTD_getFrameProgression(context_.get()).consumed);
      bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
      if (done) return;
    }
  }

  ByteSink& out_;
  CompressionProgress& progress_;
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context_;
  std::vector<uint8_t> output_;
  unsigned window_log_ = 0;
  uint64_t frame_bytes_ = 0;
};

static_assert(kEntryNameUnitBytes == sizeof(char16_t) && kEntrySizeBytes == sizeof(uint64_t) &&
              kAttachedDataTrailerBytes == sizeof(uint64_t));

// The name (UTF-16LE and its 0x0000 unit) and the size of one entry.
std::vector<uint8_t> entry_head(const PayloadFile& file) {
  std::vector<uint8_t> head;
  append_utf16(head, file.name);
  append_u16(head, 0);
  append_u64(head, file.size);
  return head;
}

void feed_file(const PayloadFile& file, FrameCompressor& compressor, std::vector<uint8_t>& buffer) {
  InputFile in(file.source);
  uint64_t left = file.size;
  for (;;) {
    stop_if_interrupted();
    size_t got = in.read(buffer.data(), buffer.size());
    if (got == 0) break;
    if (got > left) throw PackError(file.source, "the file grew while it was packed");
    compressor.feed(buffer.data(), got);
    left -= got;
  }
  if (left != 0) throw PackError(file.source, "the file shrank while it was packed");
}

}  // namespace

AttachedDataSummary write_attached_data(const std::vector<PayloadFile>& files, ByteSink& out,
                                        const CompressionSettings& settings, CompressionProgress& progress) {
  auto start = std::chrono::steady_clock::now();
  uint64_t stream_bytes = entry_stream_size(files);
  out.write(kAttachedDataHeader, kAttachedDataHeaderBytes);
  FrameCompressor compressor(out, settings, stream_bytes, progress);
  std::vector<uint8_t> buffer(kReadChunkBytes);
  for (const auto& file : files) {
    std::vector<uint8_t> head = entry_head(file);
    compressor.feed(head.data(), head.size());
    feed_file(file, compressor, buffer);
  }
  const uint8_t terminator[kEntryStreamTerminatorBytes] = {};
  compressor.feed(terminator, sizeof terminator);
  compressor.end();
  progress.update(stream_bytes);
  progress.finish();

  std::vector<uint8_t> tail{kAttachedDataPad};
  append_u64(tail, kAttachedDataHeaderBytes + compressor.frame_bytes() + kAttachedDataPadBytes);
  out.write(tail.data(), tail.size());
  uint64_t attached_data_bytes = compressor.frame_bytes() + kAttachedDataFramingBytes;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {stream_bytes, attached_data_bytes, seconds};
}
