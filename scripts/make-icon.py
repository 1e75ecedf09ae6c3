#!/usr/bin/env python3
"""Draws the updater's icon (72 x 72, 32 bits per pixel) and writes it as
app/tamo-updater.png (Linux) and app/tamo-updater.ico (Windows, one image).

The picture: a rounded teal tile with a white arrow pointing down onto a device.
Run it again only to change the picture; both files are committed."""
import os
import struct
import zlib

SIZE = 72


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def coverage(px, py, shape):
    # 4 x 4 supersampling for soft edges.
    hits = 0
    for sy in range(4):
        for sx in range(4):
            if shape(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4):
                hits += 1
    return hits / 16.0


def tile(x, y):
    return inside_rounded(x, y, 2, 2, 70, 70, 14)


def arrow(x, y):
    shaft = 30 <= x <= 42 and 10 <= y <= 34
    head = y >= 30 and y <= 46 and abs(x - 36) <= (46 - y) * 1.1
    return shaft or head


def device(x, y):
    outer = inside_rounded(x, y, 14, 48, 58, 64, 4)
    slot = 20 <= x <= 40 and 54 <= y <= 58
    return outer and not slot


def pixels():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            a_tile = coverage(x, y, tile)
            a_white = max(coverage(x, y, arrow), coverage(x, y, device))
            r = int(0x10 + (0xff - 0x10) * a_white)
            g = int(0x7a + (0xff - 0x7a) * a_white)
            b = int(0x8c + (0xff - 0x8c) * a_white)
            a = int(round(255 * a_tile))
            row.append((r, g, b, a))
        rows.append(row)
    return rows


def png(rows):
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(rows):
    # One 32-bit DIB image: header, BGRA rows bottom-up, then the 1-bit AND mask
    # (rows padded to 32 bits), as Windows' icon resources hold it.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    image = header + xor + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + image


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app")
    rows = pixels()
    with open(os.path.join(here, "tamo-updater.png"), "wb") as f:
        f.write(png(rows))
    with open(os.path.join(here, "tamo-updater.ico"), "wb") as f:
        f.write(ico(rows))


if __name__ == "__main__":
    main()
