#!/usr/bin/env python3
"""Checks the woven picture of the service's workspace window.

    check_workspace_picture.py empty WOVEN.png
    check_workspace_picture.py window COLUMNSxROWS COMPOSED.png

empty: no window is placed yet, so the workspace shows its empty screen:
the dark grey the compose clears to (26, 26, 26) in every corner, and the
service's white logo above the light line "No windows open" drawn over it
near the middle of the picture, covering only a small part of it (the logo
is 35 % of a view high, the line below it) and keeping clear of the
picture's sides (the logo fits inside its tile). A flat picture (nothing drawn),
a picture of another colour (the atlas not woven, a client's view), light
over most of the picture's height, a block far from the middle or light
reaching a side of the picture is refused.

window: the composed workspace (the combined atlas, COLUMNS x ROWS view
tiles, before weaving) with hvn_xr_cube's window placed and shown. Each of
the first two tiles of the first row is an eye's view of the workspace: the
first must show the cube's left view (red: its dark red background and
orange cube), the second its right view (blue), each over a part of the tile
the empty screen never colours, and the views not swapped; some of the
workspace's dark grey must remain around the window in every such tile. A
flat picture, the empty screen, a spinner in place of the content, one view
in both tiles or a window covering nothing is refused.

Prints one line per finding and exits 1 when a check fails, 2 when the file
cannot be read.
"""
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_pictures import mean, pixel, read_png, well_above  # noqa: E402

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
        print("empty: too much light for the logo and one line of text")
        ok = False
    if abs(cx - width / 2.0) > 0.15 * width or abs(cy - height / 2.0) > 0.2 * height:
        print("empty: the light block's centre (%.0f, %.0f) is far from the picture's middle" % (cx, cy))
        ok = False
    if y1 - y0 > height / 2:
        print("empty: the light part is %d px high, more than the logo and one line" % (y1 - y0 + 1))
        ok = False
    # The logo is laid out inside its tile, with room to spare on both sides:
    # light up to a side of the picture is a logo cut off by its tile's edge.
    margin = 0.03 * width
    if x0 < margin or x1 > width - 1 - margin:
        print("empty: the light part (%d..%d) reaches within %.0f px of a side of the %d px wide picture: the logo "
              "spills over its tile" % (x0, x1, margin, width))
        ok = False
    return ok


def reddish(p):
    return well_above(p[0], p[2])


def bluish(p):
    return well_above(p[2], p[0])


def tile_shares(img, x0, y0, w, h):
    """Shares of red-dominant, blue-dominant and workspace-grey pixels of a
    tile (every second pixel in both directions)."""
    red = blue = grey = n = 0
    for y in range(y0, y0 + h, 2):
        for x in range(x0, x0 + w, 2):
            p = pixel(img, x, y)
            n += 1
            red += reddish(p)
            blue += bluish(p)
            grey += grey_near(p, CLEAR, 12)
    return red / float(n), blue / float(n), grey / float(n)


def check_window(img, columns, rows):
    width, height, _, _ = img
    if columns < 1 or rows < 1 or width % columns or height % rows:
        print("window: a %dx%d picture does not split into %dx%d tiles" % (width, height, columns, rows))
        return False
    tw, th = width // columns, height // rows
    ok = True
    # Tile column c is eye c: the left view first, the right view second.
    views = (("left", "red", 0), ("right", "blue", 1))[:min(columns, 2)]
    for label, colour, c in views:
        red, blue, grey = tile_shares(img, c * tw, 0, tw, th)
        mine, other = (red, blue) if c == 0 else (blue, red)
        print("window: tile %d: %.1f%% red, %.1f%% blue, %.1f%% workspace grey" %
              (c, 100 * red, 100 * blue, 100 * grey))
        if mine < 0.01:
            print("window: tile %d shows nothing of the window's %s view (%s)" % (c, label, colour))
            ok = False
        elif other > mine / 4:
            print("window: tile %d shows the other view as much as the %s one" % (c, label))
            ok = False
        if grey < 0.01:
            print("window: tile %d has no workspace background left around the window" % c)
            ok = False
    return ok


def fmt(c):
    return "(%s)" % ", ".join("%.0f" % v for v in c)


def usage():
    print("\n".join(line.strip() for line in __doc__.strip().splitlines()[2:4]))
    return 2


def main(argv):
    if len(argv) == 3 and argv[1] == "empty":
        layout, path = None, argv[2]
    elif len(argv) == 4 and argv[1] == "window":
        try:
            layout = tuple(int(v) for v in argv[2].lower().split("x"))
        except ValueError:
            return usage()
        if len(layout) != 2:
            return usage()
        path = argv[3]
    else:
        return usage()
    try:
        img = read_png(path)
    except (OSError, ValueError, zlib.error) as e:
        print("cannot read %s: %s" % (path, e))
        return 2
    if layout is None:
        if check_empty(img):
            print("empty: the empty-workspace screen is woven")
            return 0
        return 1
    if check_window(img, *layout):
        print("window: the window is composed into the workspace, each eye its own view")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
