#include "payload/attached_data_reader.h"

#include <stdlib.h>
#include <string.h>
#define ZSTD_STATIC_LINKING_ONLY  // the block-by-block decoding into a caller's round buffer
#include <zstd.h>

#include "base/error_reporting.h"
#include "base/platform.h"
#include "base/system_calls.h"
#include "format/attached_data.h"
#include "image/product.h"
#include "payload/unpack_progress.h"

namespace {

constexpr const char *kHeaderMessage = "Error, couldn't find attached data header.";

// Between decompressor calls, output.size is the number of decoded bytes the
// last call left in the window and output.pos how many of them are handed out.
struct AttachedDataReader {
  ZSTD_inBuffer input;
  ZSTD_outBuffer output;
  ZSTD_DCtx *context;
  // The last decompressor call finished the frame (it returned 0).
  bool frame_ended;
  // The last call of decode_attached_data_into filled its buffer, so the
  // decompressor may still hold decoded bytes.
  bool last_decode_filled;
  // Decoding block by block into the caller's round buffer (no window of
  // the decompressor's own) has begun.
  bool block_decoding;
};

AttachedDataReader reader;

bool header_matches(const uint8_t *data, uint64_t size) {
  if (size < kAttachedDataHeaderBytes) return false;
  for (size_t i = 0; i < kAttachedDataHeaderBytes; ++i) {
    if (data[i] != kAttachedDataHeader[i]) return false;
  }
  return true;
}

// One decompressor call into the whole window; returns the bytes it produced.
size_t refill_output_window() {
  reader.output.pos = 0;
  reader.output.size = kOutputWindowBytes;
  size_t result = ZSTD_decompressStream(reader.context, &reader.output, &reader.input);
  if (ZSTD_isError(result)) fail_with_output_line(kDecodeMessage);
  attached_data_bytes_consumed.store(reader.input.pos, std::memory_order_relaxed);
  reader.frame_ended = result == 0;
  size_t produced = reader.output.pos;
  reader.output.size = produced;
  reader.output.pos = 0;
  return produced;
}

// Behind the frame that holds the terminator lie exactly the pad byte 0x00
// and the trailer, whose value is the number of bytes in front of it: no
// second frame, nothing else. The trailer is checked, never used.
bool only_pad_and_trailer_remain() {
  if (reader.input.size - reader.input.pos != kAttachedDataPadBytes + kAttachedDataTrailerBytes) return false;
  const uint8_t *rest = static_cast<const uint8_t *>(reader.input.src) + reader.input.pos;
  if (rest[0] != kAttachedDataPad) return false;
  uint64_t trailer = 0;
  for (size_t i = kAttachedDataTrailerBytes; i > 0; --i) trailer = (trailer << 8) | rest[kAttachedDataPadBytes + i - 1];
  return trailer == kAttachedDataHeaderBytes + reader.input.pos + kAttachedDataPadBytes;
}

}  // namespace

void open_attached_data_at(const uint8_t *data, uint64_t size) {
  // The header is tested before anything is allocated or decoded.
  if (!header_matches(data, size)) fail_with_output_line(kHeaderMessage);
  void *window = system_calls.allocate(kOutputWindowBytes);
  if (window == nullptr) fail_with_output_line(kMemoryMessage);
  ZSTD_DCtx *context = system_calls.create_decompression_context();
  if (context == nullptr) fail_with_output_line(kMemoryMessage);
  reader.output = ZSTD_outBuffer{window, 0, 0};
  reader.context = context;
  // The compressed bytes are decoded in place; the pad byte and the trailer
  // stay in the input, where a read past the frame meets them as an error.
  reader.input = ZSTD_inBuffer{data + kAttachedDataHeaderBytes, size - kAttachedDataHeaderBytes, 0};
}

void open_attached_data() { open_attached_data_at(travek_attached_data, travek_attached_data_size); }

void read_attached_data(void *buffer, uint64_t n) {
  uint8_t *destination = static_cast<uint8_t *>(buffer);
  // A call that filled the whole window may have left decoded bytes inside
  // the decompressor, so the input running out is not yet the end.
  bool last_call_filled = false;
  while (n > 0) {
    size_t undelivered = reader.output.size - reader.output.pos;
    if (undelivered > 0) {
      size_t k = n < undelivered ? static_cast<size_t>(n) : undelivered;
      memcpy(destination, static_cast<const uint8_t *>(reader.output.dst) + reader.output.pos, k);
      destination += k;
      n -= k;
      reader.output.pos += k;
    } else if (reader.input.pos < reader.input.size || last_call_filled) {
      last_call_filled = refill_output_window() == kOutputWindowBytes;
    } else {
      fail_with_output_line(kDecodeMessage);
    }
  }
}

bool decode_attached_data_into(void *buffer, size_t capacity, size_t *produced) {
  *produced = 0;
  if (reader.input.pos >= reader.input.size && !reader.last_decode_filled) return false;
  ZSTD_outBuffer output{buffer, capacity, 0};
  size_t result = ZSTD_decompressStream(reader.context, &output, &reader.input);
  if (ZSTD_isError(result)) return false;
  attached_data_bytes_consumed.store(reader.input.pos, std::memory_order_relaxed);
  reader.frame_ended = result == 0;
  reader.last_decode_filled = output.pos == capacity;
  *produced = output.pos;
  return true;
}

bool attached_data_round_buffer_needs(size_t *block_bytes, size_t *least_bytes) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, reader.input.src, reader.input.size) != 0) return false;
  // The largest window the decompressor accepts by default; a larger one is
  // no valid payload.
  if (header.frameType != ZSTD_frame || header.windowSize > (1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1) return false;
  *block_bytes = header.blockSizeMax;
  *least_bytes = ZSTD_decodingBufferSize_min(header.windowSize, header.frameContentSize);
  if (ZSTD_isError(*least_bytes)) return false;
  return true;
}

bool decode_attached_data_block_into(void *buffer, size_t capacity, size_t *produced) {
  *produced = 0;
  if (!reader.block_decoding) {
    if (ZSTD_isError(ZSTD_decompressBegin(reader.context))) return false;
    reader.block_decoding = true;
  }
  // Headers and the checksum produce nothing: on to the next block's data.
  for (;;) {
    size_t wanted = ZSTD_nextSrcSizeToDecompress(reader.context);
    if (wanted == 0) {
      reader.frame_ended = true;
      return false;
    }
    if (wanted > reader.input.size - reader.input.pos) return false;
    size_t result = ZSTD_decompressContinue(reader.context, buffer, capacity,
                                            static_cast<const uint8_t *>(reader.input.src) + reader.input.pos, wanted);
    if (ZSTD_isError(result)) return false;
    reader.input.pos += wanted;
    attached_data_bytes_consumed.store(reader.input.pos, std::memory_order_relaxed);
    reader.frame_ended = ZSTD_nextSrcSizeToDecompress(reader.context) == 0;
    if (result > 0 || reader.frame_ended) {
      *produced = result;
      return true;
    }
  }
}

bool attached_data_content_size(uint64_t *bytes) {
  unsigned long long size = ZSTD_getFrameContentSize(reader.input.src, reader.input.size);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return false;
  *bytes = size;
  return true;
}

void finish_attached_data() {
  // Decoded bytes behind the terminator mean a corrupt entry stream.
  if (reader.output.size > reader.output.pos) fail_with_output_line(kDecodeMessage);
  // The rest of a frame decoded block by block may hold only its checksum.
  while (reader.block_decoding && !reader.frame_ended) {
    size_t produced = 0;
    if (!decode_attached_data_block_into(reader.output.dst, kOutputWindowBytes, &produced) || produced != 0) {
      fail_with_output_line(kDecodeMessage);
    }
  }
  while (!reader.frame_ended) {
    size_t consumed_before = reader.input.pos;
    if (refill_output_window() != 0) fail_with_output_line(kDecodeMessage);
    // Neither output nor input moved: the frame ends past the attached data.
    if (!reader.frame_ended && reader.input.pos == consumed_before) fail_with_output_line(kDecodeMessage);
  }
  if (!only_pad_and_trailer_remain()) fail_with_output_line(kDecodeMessage);
}

void close_attached_data() {
  ZSTD_freeDCtx(reader.context);
  free(reader.output.dst);
  reader = AttachedDataReader{};
}
