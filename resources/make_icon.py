#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as an .ico file.

The picture: a rounded square of deep teal, a pale road sweeping across it
from the lower left and an amber sun above the horizon. Ten images, 256 down
to 16 pixels, 32 bits per pixel; the 256-pixel image is stored as PNG, the
others as bitmaps. Only the standard library is used, so every build makes
the same bytes.

Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (256, 128, 96, 64, 48, 40, 32, 24, 20, 16)

TEAL_TOP = (18, 96, 112)
TEAL_BOTTOM = (8, 52, 66)
AMBER = (255, 184, 48)
ROAD = (236, 242, 238)
ROAD_EDGE = (24, 30, 34)


def inside_rounded_square(x, y):
    """The background: a square from 0.04 to 0.96 with corners of radius 0.2."""
    lo, hi, r = 0.04, 0.96, 0.2
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def inside_sun(x, y):
    return (x - 0.64) ** 2 + (y - 0.36) ** 2 <= 0.17 ** 2


def road_distance(x, y):
    """How far a point lies from the road's centre line, a curve rising to the right."""
    t = x
    centre = 0.98 - 0.55 * t + 0.22 * t * t
    return abs(y - centre)


def road_half_width(x):
    # the road narrows as it runs toward the horizon
    return 0.16 - 0.12 * x


def sample_colour(x, y):
    """The colour of one sample as (r, g, b, a), or None outside the icon."""
    if not inside_rounded_square(x, y):
        return None
    shade = (y - 0.04) / 0.92
    colour = tuple(TEAL_TOP[i] + (TEAL_BOTTOM[i] - TEAL_TOP[i]) * shade for i in range(3))
    if inside_sun(x, y):
        colour = AMBER
    half = road_half_width(x)
    d = road_distance(x, y)
    if d <= half:
        colour = ROAD
        if abs(d - half) < 0.025:
            colour = ROAD_EDGE
        elif d < 0.012 + 0.01 * (1 - x) and math.sin(x * 40.0) > 0:
            colour = AMBER  # the dashed centre line
    return colour


def render(size):
    """Returns rows of RGBA bytes, top row first."""
    rows = []
    n = 2 if size >= 128 else 4  # samples per axis: enough to smooth the edges
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(n):
                for sx in range(n):
                    c = sample_colour((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += c[i]
            if covered:
                row += bytes(int(round(acc[i] / covered)) for i in range(3))
                row.append(int(round(255 * covered / (n * n))))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_bytes(size, rows):
    """A 32-bpp device-independent bitmap: BGRA bottom-up, then the AND mask."""
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for px in range(size):
            r, g, b, a = row[4 * px:4 * px + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[px // 8] |= 0x80 >> (px % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico_bytes():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append(png_bytes(size, rows) if size == 256 else dib_bytes(size, rows))
    directory = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        edge = 0 if size == 256 else size  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    data = ico_bytes()
    with open(sys.argv[1], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
