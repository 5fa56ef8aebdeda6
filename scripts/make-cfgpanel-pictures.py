#!/usr/bin/env python3
"""Draws the two pictures of the configuration tool's welcome page and writes them as GIF
files (our own minimal GIF89a writer with LZW compression; no imaging library needed):

  data/p1/title1.gif   the title band (1000 x 148) the tool's name is written over
  data/p1/printer.gif  a dot-matrix invoice printer (420 x 260)

Run from the repository root:  python3 scripts/make-cfgpanel-pictures.py
"""
import os
import struct
import sys


def lzw_encode(pixels, min_code_size):
    """GIF LZW: variable-width codes, clear code at start, codes packed LSB first."""
    clear = 1 << min_code_size
    end = clear + 1
    table = {bytes([i]): i for i in range(clear)}
    next_code = end + 1
    width = min_code_size + 1
    out = bytearray()
    bitbuf = 0
    bitcount = 0

    def emit(code):
        nonlocal bitbuf, bitcount
        bitbuf |= code << bitcount
        bitcount += width
        while bitcount >= 8:
            out.append(bitbuf & 0xFF)
            bitbuf >>= 8
            bitcount -= 8

    emit(clear)
    prefix = b""
    for p in pixels:
        candidate = prefix + bytes([p])
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear)
            table = {bytes([i]): i for i in range(clear)}
            next_code = end + 1
            width = min_code_size + 1
        prefix = bytes([p])
    if prefix:
        emit(table[prefix])
    emit(end)
    if bitcount:
        out.append(bitbuf & 0xFF)
    return bytes(out)


def write_gif(path, width, height, palette, pixels, transparent=None):
    assert len(pixels) == width * height
    bits = 1
    while (1 << bits) < len(palette):
        bits += 1
    size = 1 << bits
    colours = list(palette) + [(0, 0, 0)] * (size - len(palette))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0x80 | (bits - 1), 0, 0)
    for r, g, b in colours:
        data += bytes([r, g, b])
    if transparent is not None:
        # Graphic control extension: pixels of this index show what lies beneath.
        data += b"\x21\xF9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
    data += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    min_code_size = max(2, bits)
    data.append(min_code_size)
    stream = lzw_encode(pixels, min_code_size)
    for i in range(0, len(stream), 255):
        block = stream[i:i + 255]
        data.append(len(block))
        data += block
    data += b"\x00\x3B"
    with open(path, "wb") as f:
        f.write(data)


class Canvas:
    def __init__(self, width, height, fill):
        self.w, self.h = width, height
        self.px = bytearray([fill]) * (width * height)

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, y0), min(self.h, y1)):
            row = y * self.w
            for x in range(max(0, x0), min(self.w, x1)):
                self.px[row + x] = colour

    def dot(self, x, y, colour):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = colour


# The suite's colours: deep blue, a lighter blue, paper white, greys, a warm accent.
# CLEAR is transparent in the printer picture.
NAVY, BLUE, SKY, WHITE, LIGHT, GREY, DARK, ACCENT, CLEAR = range(9)
PALETTE = [(0x12, 0x33, 0x52), (0x1D, 0x4E, 0x7A), (0x9C, 0xC3, 0xE4), (0xFF, 0xFF, 0xFF),
           (0xE8, 0xEB, 0xEE), (0x9A, 0xA3, 0xAD), (0x4A, 0x52, 0x5A), (0xE3, 0x8B, 0x2C),
           (0xFF, 0xFF, 0xFF)]


def title_band():
    c = Canvas(1000, 148, NAVY)
    # Bands from deep to lighter blue, a thin accent line and a row of "printed dots".
    c.rect(0, 0, 1000, 40, NAVY)
    c.rect(0, 40, 1000, 120, BLUE)
    c.rect(0, 120, 1000, 124, ACCENT)
    c.rect(0, 124, 1000, 148, NAVY)
    for x in range(24, 1000, 12):
        c.dot(x, 136, SKY)
        c.dot(x + 1, 136, SKY)
    # A small paper sheet with tractor holes at the right end, as a mark. The tool's name
    # is written from 266 pixels of the page on, whatever the width, and the band moves
    # right on wide windows: only its right end never lies under the name.
    c.rect(850, 22, 980, 112, WHITE)
    for y in range(30, 108, 12):
        c.rect(856, y, 862, y + 5, GREY)
        c.rect(968, y, 974, y + 5, GREY)
    for i, y in enumerate(range(36, 100, 10)):
        length = 90 - (i * 13) % 40
        for x in range(870, 870 + length, 3):
            c.dot(x, y, DARK)
            c.dot(x, y + 1, DARK)
    return c


def printer():
    # Transparent around the drawing: on wide windows the picture overlaps the title band.
    c = Canvas(420, 260, CLEAR)
    # Paper coming out of the top, with tractor holes and dotted lines of an invoice.
    c.rect(110, 10, 310, 120, LIGHT)
    c.rect(112, 12, 308, 120, WHITE)
    for y in range(18, 118, 14):
        c.rect(118, y, 125, y + 6, GREY)
        c.rect(295, y, 302, y + 6, GREY)
    for i, y in enumerate(range(24, 110, 11)):
        length = 150 - (i * 29) % 90
        for x in range(136, 136 + length, 3):
            c.dot(x, y, DARK)
            c.dot(x, y + 1, DARK)
    # The printer body, its lid, a slot and the control panel.
    c.rect(40, 110, 380, 230, GREY)
    c.rect(44, 114, 376, 226, LIGHT)
    c.rect(40, 110, 380, 140, BLUE)
    c.rect(100, 118, 320, 126, NAVY)
    c.rect(290, 170, 360, 206, DARK)
    c.rect(298, 178, 312, 186, ACCENT)
    c.rect(318, 178, 332, 186, SKY)
    c.rect(338, 178, 352, 186, SKY)
    c.rect(60, 170, 260, 176, GREY)
    c.rect(60, 186, 200, 190, GREY)
    # Feet.
    c.rect(60, 230, 100, 240, DARK)
    c.rect(320, 230, 360, 240, DARK)
    return c


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = os.path.join(root, "data", "p1")
    if len(sys.argv) > 1:
        folder = sys.argv[1]
    band = title_band()
    write_gif(os.path.join(folder, "title1.gif"), band.w, band.h, PALETTE, band.px)
    pic = printer()
    write_gif(os.path.join(folder, "printer.gif"), pic.w, pic.h, PALETTE, pic.px, transparent=CLEAR)


if __name__ == "__main__":
    main()
