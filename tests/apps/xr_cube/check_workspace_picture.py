#!/usr/bin/env python3
"""Checks the woven picture of the service's workspace window.

    check_workspace_picture.py empty WOVEN.png

empty: no window is placed yet, so the workspace shows its empty screen:
the dark grey the compose clears to (26, 26, 26) in every corner, and the
light line "No windows open" drawn over it near the middle of the picture,
covering only a small part of it. A flat picture (nothing drawn), a picture
of another colour (the atlas not woven, a client's view) or a line far from
the middle is refused.

Prints one line per finding and exits 1 when a check fails, 2 when the file
cannot be read.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_pictures import mean, pixel, read_png  # noqa: E402

CLEAR = 26


def grey_near(c, level, tolerance):
    return all(abs(v - level) <= tolerance for v in c)


def check_empty(img):
    width, height, _, _ = img
    ok = True
    patch = 6
    for name, x, y in (("top-left", 0, 0), ("top-right", width - patch, 0), ("bottom-left", 0, height - patch),
                       ("bottom-right", width - patch, height - patch)):
        c = mean(img, x, y, patch, patch)
        if not grey_near(c, CLEAR, 12):
            print("empty: the %s corner is %s, not the workspace's dark grey" % (name, fmt(c)))
            ok = False
    x0, y0, x1, y1, lit = width, height, -1, -1, 0
    for y in range(height):
        for x in range(width):
            p = pixel(img, x, y)
            if min(p) > 150:
                lit += 1
                x0, y0, x1, y1 = min(x0, x), min(y0, y), max(x1, x), max(y1, y)
    if lit == 0:
        print("empty: nothing light drawn over the background: a flat picture")
        return False
    share = lit / float(width * height)
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    print("empty: light pixels %.2f%% of the picture in (%d,%d)-(%d,%d)" % (100 * share, x0, y0, x1, y1))
    if share > 0.10:
        print("empty: too much light for one line of text")
        ok = False
    if abs(cx - width / 2.0) > 0.15 * width or abs(cy - height / 2.0) > 0.2 * height:
        print("empty: the line's centre (%.0f, %.0f) is far from the picture's middle" % (cx, cy))
        ok = False
    if y1 - y0 > height / 3:
        print("empty: the light part is %d px high, more than one line" % (y1 - y0 + 1))
        ok = False
    return ok


def fmt(c):
    return "(%s)" % ", ".join("%.0f" % v for v in c)


def main(argv):
    if len(argv) != 3 or argv[1] != "empty":
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    try:
        img = read_png(argv[2])
    except (OSError, ValueError) as e:
        print("cannot read %s: %s" % (argv[2], e))
        return 2
    if check_empty(img):
        print("empty: the empty-workspace screen is woven")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
