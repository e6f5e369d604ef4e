#!/usr/bin/env python3
"""Draws the service's logo: a white Halvorn wordmark beside a two-lens
emblem on a transparent background, written as an RGBA PNG with nothing but
the standard library (zlib and struct).

    python3 assets/make_halvorn_logo.py [output.png]

The output defaults to halvorn_white.png next to this script. The drawing is
deterministic, so running the script again gives the same bytes.
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 640, 200
SUPER = 4  # samples per pixel side for the smoothed edges

# The wordmark's letters on a 5 x 7 grid; '#' marks a filled cell.
GLYPHS = {
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
}
WORD = "HALVORN"
CELL = 10       # pixels per glyph cell
LETTER_GAP = 12  # pixels between letters
WORD_X = 196     # left edge of the wordmark
WORD_Y = (HEIGHT - 7 * CELL) // 2


def in_word(x, y):
    """Whether the point (in pixels) lies on a filled cell of the wordmark."""
    if y < WORD_Y or y >= WORD_Y + 7 * CELL:
        return False
    row = int((y - WORD_Y) // CELL)
    left = WORD_X
    for ch in WORD:
        if left <= x < left + 5 * CELL:
            col = int((x - left) // CELL)
            return GLYPHS[ch][row][col] == "#"
        left += 5 * CELL + LETTER_GAP
    return False


def in_emblem(x, y):
    """Two overlapping rings, the tracked viewer's two eyes, with a dot
    between them."""
    cy = HEIGHT / 2
    for cx in (70.0, 126.0):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if 40.0 ** 2 <= d2 <= 52.0 ** 2:
            return True
    return (x - 98.0) ** 2 + (y - cy) ** 2 <= 9.0 ** 2


def coverage(px, py):
    hits = 0
    for sy in range(SUPER):
        for sx in range(SUPER):
            x = px + (sx + 0.5) / SUPER
            y = py + (sy + 0.5) / SUPER
            if in_word(x, y) or in_emblem(x, y):
                hits += 1
    return hits * 255 // (SUPER * SUPER)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                             "halvorn_white.png")
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            a = coverage(x, y)
            # White, straight alpha; fully transparent texels stay black.
            row += bytes((255, 255, 255, a)) if a else bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    with open(out, "wb") as f:
        f.write(png(WIDTH, HEIGHT, rows))


if __name__ == "__main__":
    main()
