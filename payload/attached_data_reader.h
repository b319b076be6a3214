// The AttachedDataReader: exact reads of the decoded entry stream through one
// 131,072-byte output window, decoded on demand from the image in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "format/attached_data.h"

constexpr size_t kOutputWindowBytes = kDecodeWindowBytes;

// The line of every attached data that cannot be unpacked: a frame that fails,
// an entry stream that breaks its rules.
constexpr const char *kDecodeMessage = "Error, couldn't decode attached data.";

// Tests the header, then allocates the window and the decompression context.
// Reads the process's own attached data.
void open_attached_data();
// The same over any attached data in memory (tests give crafted frames).
void open_attached_data_at(const uint8_t *data, uint64_t size);
// Delivers exactly n (>= 1) bytes or ends the process.
void read_attached_data(void *buffer, uint64_t n);
// The unpacking's way in: decodes straight into buffer, up to capacity (>= 1)
// bytes; *produced gets how many (possibly 0). False when the stream is
// corrupt or has nothing more to give: the caller reports it in its turn.
bool decode_attached_data_into(void *buffer, size_t capacity, size_t *produced);
// Decoding block by block straight into a round buffer of the caller's,
// which then holds the decompressor's window: the frame's largest block and
// the least such a buffer may hold (the window and two blocks); false when
// the header is no frame this decoder takes.
bool attached_data_round_buffer_needs(size_t *block_bytes, size_t *least_bytes);
// Decodes the next block into buffer, which must hold the last window_bytes
// decoded before it (in the previous call's buffer, or right in front) and
// have room for a block; *produced gets its size. False when the stream is
// corrupt or the frame has ended. Only decode_attached_data_block_into is
// used once it has been.
bool decode_attached_data_block_into(void *buffer, size_t capacity, size_t *produced);
// The entry stream's length as the frame header states it; false when the
// header does not say.
bool attached_data_content_size(uint64_t *bytes);
// After the terminator: the frame must end right there, cleanly, and only
// the pad byte and the trailer may follow. Only then has the decompressor
// checked the frame's content size and checksum.
void finish_attached_data();
void close_attached_data();
