"""--splash: the image a build shows in place of the progress window, decoded when packing into the bitmap
resource the launcher draws, read back by list; and the images the packer refuses.

Run by ctest (tests/host/packer/CMakeLists.txt) as every file here. The images are written here, by encoders of
this file's own, so that every kind the packer takes is covered without an image library.
"""
import json
import struct
import zlib

import pefile
import pytest

from packer_support import resources

RT_BITMAP = 2
SPLASH_ID = 1


# ---- images, as rows of (r, g, b, a) pixels ----

def pattern(width, height, alpha=False, grey=False, levels=256):
    """A pattern whose every pixel differs from its neighbours, so that a wrong filter or pass shows."""
    step = 255 // (levels - 1)
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b = ((x * 37 + y * 11) % levels) * step, ((x * 5 + y * 71) % levels) * step, ((x ^ y) % levels) * step
            if grey:
                g = b = r
            a = ((x * 29 + y * 3) % 256) if alpha else 255
            row.append((r, g, b, a))
        rows.append(row)
    return rows


def over_white(rows):
    """The pixels as the launcher's bitmap holds them: laid over white, rounded as the packer rounds."""
    return [[tuple((c * a + 255 * (255 - a) + 127) // 255 for c in (r, g, b)) for r, g, b, a in row] for row in rows]


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(raw, previous, kind, pixel_bytes):
    out = bytearray()
    for i, value in enumerate(raw):
        left = raw[i - pixel_bytes] if i >= pixel_bytes else 0
        up = previous[i]
        upper_left = previous[i - pixel_bytes] if i >= pixel_bytes else 0
        predictor = [0, left, up, (left + up) // 2, paeth(left, up, upper_left)][kind]
        out.append((value - predictor) & 0xFF)
    return bytes([kind]) + bytes(out)


def samples(pixel, color, depth, palette):
    """The samples of one pixel, at depth bits, in the order the colour type has them."""
    r, g, b, a = pixel
    scale = (1 << depth) - 1
    to_depth = lambda v: v * scale // 255  # noqa: E731  exact for the pattern's levels
    if color == 0:
        return [to_depth(r)]
    if color == 2:
        return [to_depth(r), to_depth(g), to_depth(b)]
    if color == 3:
        return [palette.index(pixel)]
    if color == 4:
        return [to_depth(r), to_depth(a)]
    return [to_depth(r), to_depth(g), to_depth(b), to_depth(a)]


def packed_row(row, color, depth, palette):
    values = [s for pixel in row for s in samples(pixel, color, depth, palette)]
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    bits = "".join(format(v, "0%db" % depth) for v in values)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_file(rows, color=6, depth=8, interlaced=False, level=6, transparent=None):
    """A PNG of the pixels; each row's filter in turn 0..4. For colour type 3 the palette is the pixels' colours,
    its alpha in tRNS; transparent is the tRNS colour of a grey or RGB image."""
    height, width = len(rows), len(rows[0])
    palette = sorted({p for row in rows for p in row}) if color == 3 else None
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    pixel_bytes = max(1, channels * depth // 8)
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    data = bytearray()
    for x0, y0, dx, dy in passes:
        sub = [row[x0::dx] for row in rows[y0::dy]]
        if not sub or not sub[0]:
            continue
        previous = bytes(len(packed_row(sub[0], color, depth, palette)))
        for index, row in enumerate(sub):
            raw = packed_row(row, color, depth, palette)
            data += filtered(raw, previous, index % 5, pixel_bytes)
            previous = raw
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0,
                                                                   1 if interlaced else 0))
    if palette:
        out += png_chunk(b"PLTE", b"".join(bytes(p[:3]) for p in palette))
        out += png_chunk(b"tRNS", bytes(p[3] for p in palette))
    if transparent is not None:
        out += png_chunk(b"tRNS", b"".join(struct.pack(">H", v) for v in transparent))
    out += png_chunk(b"tEXt", b"Comment\0an ancillary chunk, skipped")
    compressed = zlib.compress(bytes(data), level)
    # The image data in two chunks, split anywhere.
    out += png_chunk(b"IDAT", compressed[:len(compressed) // 2]) + png_chunk(b"IDAT", compressed[len(compressed) // 2:])
    return out + png_chunk(b"IEND", b"")


def bmp_file(rows, bits=24, top_down=False, palette=None):
    """A BMP of the pixels (alpha left out): 24- and 32-bit plain, 16-bit 5-6-5 bit fields, or 1/4/8-bit
    through the palette given."""
    height, width = len(rows), len(rows[0])
    order = rows if top_down else rows[::-1]
    stride = (width * bits + 31) // 32 * 4
    body = bytearray()
    for row in order:
        if bits == 24:
            line = b"".join(bytes((b, g, r)) for r, g, b, _ in row)
        elif bits == 32:
            line = b"".join(bytes((b, g, r, 0)) for r, g, b, _ in row)
        elif bits == 16:
            line = b"".join(struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | b >> 3) for r, g, b, _ in row)
        else:
            indices = [palette.index(p[:3]) for p in row]
            text = "".join(format(i, "0%db" % bits) for i in indices)
            text += "0" * (-len(text) % 8)
            line = bytes(int(text[i:i + 8], 2) for i in range(0, len(text), 8))
        body += line + bytes(stride - len(line))
    compression = 3 if bits == 16 else 0
    masks = struct.pack("<III", 0xF800, 0x07E0, 0x001F) if bits == 16 else b""
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette) if palette else b""
    header = struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, compression, len(body),
                         2835, 2835, len(palette) if palette else 0, 0)
    offset = 14 + len(header) + len(masks) + len(colours)
    return b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset) + header + masks + colours + bytes(body)


def expected_565(rows):
    scale = lambda v, bits: (v >> (8 - bits)) * 255 // ((1 << bits) - 1)  # noqa: E731
    return [[(scale(r, 5), scale(g, 6), scale(b, 5)) for r, g, b, _ in row] for row in rows]


# ---- reading the launcher's bitmap back ----

def bitmap_pixels(launcher):
    """(width, height, rows of (r, g, b)) of the launcher's splash bitmap, which must be 24-bit and bottom-up."""
    pe = pefile.PE(str(launcher), fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = resources(pe)
    dib = found[(RT_BITMAP, SPLASH_ID, 0)]
    size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", dib)
    assert (size, planes, bits, compression) == (40, 1, 24, 0) and width > 0 and height > 0
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(height):
        at = 40 + stride * (height - 1 - y)
        rows.append([(dib[at + 3 * x + 2], dib[at + 3 * x + 1], dib[at + 3 * x]) for x in range(width)])
    return width, height, rows


@pytest.fixture(scope="module")
def app(tmp_path_factory, dlls):
    root = tmp_path_factory.mktemp("app")
    (root / "main.dll").write_bytes(dlls.tiny("dll"))
    return root


def build(pack_tool, app, out, *options):
    return pack_tool("build", app, "--main", "main.dll", "-o", out, "--level", "1", "--quiet", *options)


GREYS = pattern(13, 9, grey=True, levels=4)
# Sixteen colours, the most a 4-bit palette holds.
PALETTED = [[(x % 4 * 60, y % 2 * 90, 200, 255 if (x // 4 + y) % 2 else 120) for x in range(11)] for y in range(7)]
SIXTEEN = [[(x * 16, y * 16, (x * y) % 256, 255) for x in range(10)] for y in range(6)]
BMP_PALETTE = [(0, 0, 0), (255, 255, 255), (200, 40, 10), (10, 200, 40)]
BMP_INDEXED = [[BMP_PALETTE[(x + 2 * y) % 4] + (255,) for x in range(19)] for y in range(5)]
BMP_TWO = [[BMP_PALETTE[(x * y) % 2] + (255,) for x in range(21)] for y in range(4)]

# (what, the image's bytes, the pixels the launcher's bitmap must hold)
DECODED = [
    # Rule: every PNG colour type and bit depth, every row filter, stored, fixed and dynamic blocks, and the
    # interlaced passes decode to the same pixels; alpha (a channel, a palette's or a colour's tRNS) lies over white.
    ("RGBA 8-bit", png_file(pattern(23, 17, alpha=True)), over_white(pattern(23, 17, alpha=True))),
    ("RGB 8-bit, stored blocks", png_file(pattern(23, 17), color=2, level=0), over_white(pattern(23, 17))),
    ("RGB 8-bit, fixed codes", png_file(pattern(5, 3), color=2, level=1), over_white(pattern(5, 3))),
    ("RGBA 8-bit interlaced", png_file(pattern(23, 17, alpha=True), interlaced=True),
     over_white(pattern(23, 17, alpha=True))),
    ("RGB 8-bit interlaced, smaller than a pass", png_file(pattern(3, 2), color=2, interlaced=True),
     over_white(pattern(3, 2))),
    ("grey 2-bit", png_file(GREYS, color=0, depth=2), over_white(GREYS)),
    ("grey 2-bit interlaced", png_file(GREYS, color=0, depth=2, interlaced=True), over_white(GREYS)),
    ("grey 8-bit with a transparent grey", png_file(pattern(9, 4, grey=True), color=0, transparent=(0,)),
     over_white([[p if p[0] != 0 else (0, 0, 0, 0) for p in row] for row in pattern(9, 4, grey=True)])),
    ("grey and alpha 8-bit", png_file(pattern(9, 4, alpha=True, grey=True), color=4),
     over_white(pattern(9, 4, alpha=True, grey=True))),
    ("palette 4-bit with alpha", png_file(PALETTED, color=3, depth=4), over_white(PALETTED)),
    ("RGBA 16-bit", png_file(SIXTEEN, depth=16), over_white(SIXTEEN)),
    # Rule: a BMP of 1, 4, 8, 16 (bit fields), 24 or 32 bits per pixel, bottom-up or top-down, decodes as drawn.
    ("BMP 24-bit", bmp_file(pattern(23, 17)), over_white(pattern(23, 17))),
    ("BMP 24-bit top-down", bmp_file(pattern(23, 17), top_down=True), over_white(pattern(23, 17))),
    ("BMP 32-bit", bmp_file(pattern(7, 5), bits=32), over_white(pattern(7, 5))),
    ("BMP 16-bit 5-6-5", bmp_file(SIXTEEN, bits=16), expected_565(SIXTEEN)),
    ("BMP 8-bit", bmp_file(BMP_INDEXED, bits=8, palette=BMP_PALETTE), over_white(BMP_INDEXED)),
    ("BMP 4-bit", bmp_file(BMP_INDEXED, bits=4, palette=BMP_PALETTE), over_white(BMP_INDEXED)),
    ("BMP 1-bit", bmp_file(BMP_TWO, bits=1, palette=BMP_PALETTE[:2]), over_white(BMP_TWO)),
]


@pytest.mark.parametrize("image, pixels", [row[1:] for row in DECODED], ids=[row[0] for row in DECODED])
def test_splash_decodes_to_the_launchers_bitmap(pack_tool, app, tmp_path, image, pixels):
    source = tmp_path / "splash.img"
    source.write_bytes(image)
    out = tmp_path / "app.exe"
    result = build(pack_tool, app, out, "--splash", source)
    assert result.returncode == 0, result.stderr.decode()
    width, height, rows = bitmap_pixels(out)
    assert (width, height) == (len(pixels[0]), len(pixels))
    assert rows == pixels


def test_splash_reads_back_in_list(pack_tool, app, tmp_path):
    # Rule: list names the splash's size among the build's departures, list --json in the launcher key; a build
    # without one has none.
    source = tmp_path / "splash.png"
    source.write_bytes(png_file(pattern(300, 120)))
    with_splash, without = tmp_path / "splash.exe", tmp_path / "plain.exe"
    assert build(pack_tool, app, with_splash, "--splash", source).returncode == 0
    assert build(pack_tool, app, without).returncode == 0
    listed = pack_tool("list", with_splash).stdout.decode().splitlines()
    assert "splash: 300x120, in place of the progress window" in listed
    assert json.loads(pack_tool("list", "--json", with_splash).stdout)["launcher"]["splash"] == {
        "width": 300, "height": 120}
    assert not [line for line in pack_tool("list", without).stdout.decode().splitlines() if line.startswith("splash")]
    assert json.loads(pack_tool("list", "--json", without).stdout)["launcher"]["splash"] is None
    # Without a splash the launcher holds no bitmap at all.
    pe = pefile.PE(str(without), fast_load=True)
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    assert not [key for key in resources(pe) if key[0] == RT_BITMAP]


def corrupted_crc(image):
    changed = bytearray(image)
    changed[40] ^= 0x01  # inside the IHDR chunk's data or the next chunk
    return bytes(changed)


def corrupted_data(image):
    """The zlib stream's checksum changed in the last IDAT, its CRC made to match: only the decoder can tell."""
    at = image.rfind(b"IDAT")
    length = struct.unpack(">I", image[at - 4:at])[0]
    data = bytearray(image[at + 4:at + 4 + length])
    data[-1] ^= 0x10
    return image[:at - 4] + png_chunk(b"IDAT", bytes(data)) + image[at + 8 + length:]


SMALL = png_file(pattern(8, 8))
RLE_BMP = bmp_file(pattern(4, 4))[:30] + struct.pack("<I", 1) + bmp_file(pattern(4, 4))[34:]

# (what, the image's bytes or None for no file, the options beside --splash, a fragment of the one error line)
REFUSED = [
    # Rule: an image the packer cannot read is refused with one line naming the file and what is wrong.
    ("no file", None, [], "splash.img"),
    ("neither BMP nor PNG", b"GIF89a" + bytes(40), [], "must be a BMP or a PNG"),
    ("a PNG cut short", SMALL[:60], [], "splash.img: "),
    ("a PNG chunk damaged", corrupted_crc(SMALL), [], "CRC"),
    ("PNG image data damaged", corrupted_data(png_file(pattern(40, 30), level=9)), [], "checksum differs"),
    ("a compressed BMP", RLE_BMP, [], "compressed"),
    # Rule: an image larger than a small laptop's screen, 1024x768, is refused.
    ("1025 wide", png_file(pattern(1025, 1), color=2), [], "1025x1, larger than 1024x768"),
    ("769 high", bmp_file(pattern(1, 769)), [], "1x769, larger than 1024x768"),
    # Rule: a build that never shows the window cannot have its splash.
    ("with --console", SMALL, ["--console"], "--splash is for a GUI program"),
    ("with --no-progress-window", SMALL, ["--no-progress-window"], "contradict"),
]


@pytest.mark.parametrize("image, options, fragment", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_splash_refused(pack_tool, app, tmp_path, image, options, fragment):
    source = tmp_path / "splash.img"
    if image is not None:
        source.write_bytes(image)
    out = tmp_path / "app.exe"
    result = build(pack_tool, app, out, "--splash", source, *options)
    assert result.returncode != 0
    lines = result.stderr.decode().strip().splitlines()
    assert lines and fragment in lines[0], result.stderr.decode()
    assert not out.exists()


def test_the_largest_splash_is_taken(pack_tool, app, tmp_path):
    source = tmp_path / "splash.bmp"
    source.write_bytes(bmp_file([[(10, 20, 30, 255)] * 1024] * 768))
    out = tmp_path / "app.exe"
    assert build(pack_tool, app, out, "--splash", source).returncode == 0
    width, height, rows = bitmap_pixels(out)
    assert (width, height) == (1024, 768) and rows[767][1023] == (10, 20, 30)
