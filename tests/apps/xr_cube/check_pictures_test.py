#!/usr/bin/env python3
"""Cases for check_pictures.py: small synthetic pictures, written as PNG with
every row filter, that show each check passing and failing."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def write_png(path, width, height, colour_at, channels=4):
    """colour_at(x, y) -> (r, g, b); rows use filters 0 to 4 in turn."""
    stride = width * channels
    prev = bytearray(stride)
    raw = bytearray()
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += bytes(colour_at(x, y)) + (b"\xff" if channels == 4 else b"")
        filt = y % 5
        out = bytearray([filt])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][filt]
            out.append((line[i] - pred) & 0xFF)
        raw += out
        prev = line

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw)))
                + chunk(b"IEND", b""))


RED_BG, BLUE_BG = (130, 56, 56), (48, 48, 130)  # the clear colours, sRGB-encoded
ORANGE, LIGHT_BLUE = (255, 190, 90), (90, 200, 255)


def in_square(x, y, cx, cy, r=6):
    return abs(x - cx) <= r and abs(y - cy) <= r


def atlas(x, y, swapped=False, cube=True):
    left = (x < 32) != swapped
    if cube and in_square(x % 32, y, 16, 16):
        return ORANGE if left else LIGHT_BLUE
    return RED_BG if left else BLUE_BG


def scene(w, h, cx, cy, r):
    """An atlas of two w x h tiles with the cube a square of half-size r
    centred at (cx, cy) in each, in fractions of the tile."""
    def colour(x, y):
        left = x < w
        tx = x % w
        inside = abs(tx - cx * w) <= r * w and abs(y - cy * h) <= r * h
        if inside:
            return ORANGE if left else LIGHT_BLUE
        return RED_BG if left else BLUE_BG
    return (2 * w, h, colour)


def anaglyph(x, y):
    # red of the left view, green and blue of the right one
    l, r = atlas(x % 32, y), atlas(32 + x % 32, y)
    return (l[0], r[1], r[2])


def interlaced(x, y, phase=0):
    # even columns (after the phase) from the left view, odd from the right
    return atlas(x % 32 + (32 if (x + phase) % 2 else 0), y)


CASES = [
    # label, check, picture, expected exit code
    ("atlas with both views", "atlas", (64, 32, atlas), 0),
    ("atlas as RGB", "atlas", (64, 32, atlas, 3), 0),
    ("atlas with the views swapped", "atlas", (64, 32, lambda x, y: atlas(x, y, swapped=True)), 1),
    ("atlas without the cube", "atlas", (64, 32, lambda x, y: atlas(x, y, cube=False)), 1),
    ("woven anaglyph", "anaglyph", (32, 32, anaglyph), 0),
    ("the unwoven atlas given as woven", "anaglyph", (64, 32, atlas), 1),
    ("woven interlaced", "interlaced", (32, 32, interlaced), 0),
    ("interlaced a column out of phase", "interlaced", (32, 32, lambda x, y: interlaced(x, y, 1)), 1),
    ("anaglyph given as interlaced", "interlaced", (32, 32, anaglyph), 1),
    ("a too small picture", "atlas", (8, 8, atlas), 1),
    ("a flat white picture as anaglyph", "anaglyph", (32, 32, lambda x, y: (255, 255, 255)), 1),
    ("only the anaglyph background, no cube", "anaglyph",
     (32, 32, lambda x, y: (RED_BG[0], BLUE_BG[1], BLUE_BG[2])), 1),
    ("interlaced columns without the cube", "interlaced",
     (32, 32, lambda x, y: RED_BG if x % 2 == 0 else BLUE_BG), 1),
    ("a composed picture with a window drawn", "not-flat", (64, 32, atlas), 0),
    ("a flat grey picture as not flat", "not-flat", (64, 32, lambda x, y: (40, 40, 40)), 1),
]


# label, reference picture, picture, expected exit code
SAME_SCENE = [
    ("the same scene", scene(96, 54, 0.5, 0.5, 0.15), scene(96, 54, 0.5, 0.5, 0.15), 0),
    ("the same scene in larger tiles", scene(96, 54, 0.5, 0.5, 0.15), scene(192, 108, 0.5, 0.5, 0.15), 0),
    ("the cube two pixels lower", scene(96, 54, 0.5, 0.5, 0.15), scene(96, 54, 0.5, 0.5 + 2 / 54.0, 0.15), 0),
    ("each view enlarged twice, cut at the top", scene(96, 54, 0.5, 0.5, 0.15), scene(96, 54, 0.5, 0.2, 0.3), 1),
    ("the cube off to the side", scene(96, 54, 0.5, 0.5, 0.15), scene(96, 54, 0.7, 0.5, 0.15), 1),
    ("the cube shrunk to a dot", scene(96, 54, 0.5, 0.5, 0.15), scene(96, 54, 0.5, 0.5, 0.0), 1),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for i, (label, ref, pic, expected) in enumerate(SAME_SCENE):
            paths = [os.path.join(d, "scene%d_%s.png" % (i, k)) for k in ("ref", "pic")]
            write_png(paths[0], *ref)
            write_png(paths[1], *pic)
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_pictures.py"), "same-scene"] + paths,
                                 capture_output=True, text=True)
            status = "ok" if run.returncode == expected else "FAILED"
            failures += status != "ok"
            print("%s: same-scene, %s (exit %d, want %d)\n  %s" % (status, label, run.returncode, expected,
                                                                  run.stdout.strip().replace("\n", "\n  ")))
        for i, (label, check, picture, expected) in enumerate(CASES):
            path = os.path.join(d, "case%d.png" % i)
            write_png(path, *picture)
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_pictures.py"), check, path],
                                 capture_output=True, text=True)
            status = "ok" if run.returncode == expected else "FAILED"
            failures += status != "ok"
            print("%s: %s (exit %d, want %d)\n  %s" % (status, label, run.returncode, expected,
                                                       run.stdout.strip().replace("\n", "\n  ")))
        bad = os.path.join(d, "bad.png")
        with open(bad, "wb") as f:
            f.write(b"not a picture")
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_pictures.py"), "atlas", bad],
                             capture_output=True, text=True)
        status = "ok" if run.returncode == 2 else "FAILED"
        failures += status != "ok"
        print("%s: a file that is not a PNG (exit %d, want 2)" % (status, run.returncode))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
