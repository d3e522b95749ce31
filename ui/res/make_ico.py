#!/usr/bin/env python3
"""Writes loader-gui.ico, the Windows icon group of the dialog, from the
16 and 32 pixel PNGs beside this script: 16 x 16 at 32 bits per pixel (with
alpha) and 32 x 32 at 24 bits per pixel (transparency in the AND mask).
Run it again after make_images.sh. Needs only the Python standard library."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def read_png_rgba(path):
    """Pixels of an 8-bit RGBA, non-interlaced PNG as rows of (r, g, b, a)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "expected 8-bit RGBA: " + path
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, rows, previous = width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = previous[x]
            c = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[i:i + 4]) for i in range(0, stride, 4)])
        previous = line
    return width, height, rows


def icon_image(rows, bits):
    """A BITMAPINFOHEADER, the colour bitmap and the AND mask, bottom-up."""
    height, width = len(rows), len(rows[0])
    colour = b""
    for row in reversed(rows):
        if bits == 32:
            line = b"".join(bytes((b, g, r, a)) for r, g, b, a in row)
        else:
            line = b"".join(bytes((b, g, r)) if a >= 128 else b"\0\0\0" for r, g, b, a in row)
        colour += line + b"\0" * (-len(line) % 4)
    mask = b""
    for row in reversed(rows):
        bitsrow = 0
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bitsrow |= 1 << (31 - x % 32) << (32 * ((width - 1) // 32 - x // 32))
        line = bitsrow.to_bytes(((width + 31) // 32) * 4, "big")
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bits, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + mask


def main():
    images = []
    for size, bits in ((16, 32), (32, 24)):
        width, height, rows = read_png_rgba(os.path.join(HERE, "loader-gui-%d.png" % size))
        images.append((width, height, bits, icon_image(rows, bits)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, bits, image in images:
        out += struct.pack("<BBBBHHII", width, height, 0, 0, 1, bits, len(image), offset)
        offset += len(image)
    out += b"".join(image for _, _, _, image in images)
    open(os.path.join(HERE, "loader-gui.ico"), "wb").write(out)


if __name__ == "__main__":
    main()
