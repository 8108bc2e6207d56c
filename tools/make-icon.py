#!/usr/bin/env python3
"""Renders the product mark into resources/kalnora.ico.

The mark, on a 64x64 grid (the splash page draws the same outline as SVG):
an upper block with rounded corners and a lower bar whose right end is a
half circle. Images of 256 pixels are stored as PNG, smaller ones as 32-bit
DIBs; all carry an alpha channel. Only the standard library is used.
"""
import struct
import sys
import zlib
from pathlib import Path

SIZES = [256, 128, 64, 48, 40, 32, 24, 20, 16]
UPPER = (0x12, 0x2D, 0x42)  # the light theme's mark colours
LOWER = (0x1D, 0x5B, 0xD0)
SAMPLES = 4  # supersampling per axis for smooth edges


def in_rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_upper(x, y):
    return in_rounded_rect(x, y, 8, 10, 40, 30, 5)


def in_lower(x, y):
    # A bar from x=8 to x=56, square on the left, a half circle on the right.
    if not (36 <= y <= 54 and 8 <= x):
        return False
    return x <= 47 or (x - 47) ** 2 + (y - 45) ** 2 <= 81


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    scale = 64 / size
    for py in range(size):
        row = []
        for px in range(size):
            upper = lower = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    y = (py + (sy + 0.5) / SAMPLES) * scale
                    if in_upper(x, y):
                        upper += 1
                    elif in_lower(x, y):
                        lower += 1
            covered = upper + lower
            if covered == 0:
                row.append((0, 0, 0, 0))
                continue
            colour = [(UPPER[i] * upper + LOWER[i] * lower) // covered for i in range(3)]
            row.append((*colour, covered * 255 // (SAMPLES * SAMPLES)))
        rows.append(row)
    return rows


def png(size, rows):
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all visible: the alpha channel decides
    return header + pixels + mask


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "kalnora.ico"
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size >= 256 else dib(size, rows)))
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        dim = 0 if size >= 256 else size
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    data += b"".join(blob for _, blob in images)
    out.write_bytes(data)


if __name__ == "__main__":
    main()
