#!/usr/bin/env python3
"""Cases for check_workspace_picture.py: small synthetic workspace pictures
that show each check passing and failing."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_pictures_test import BLUE_BG, LIGHT_BLUE, ORANGE, RED_BG, in_square, write_png  # noqa: E402

GREY, TEXT, DOT = (26, 26, 26), (230, 230, 230), (150, 150, 150)
TILE = 48  # each view tile is TILE x TILE pixels


def empty_screen(x, y):
    # one line of light text across the middle of every tile
    return TEXT if 20 <= x % TILE <= 28 and 22 <= y <= 25 else GREY


def logo_and_line(x, y):
    # the logo (35 % of the tile high) above the line, as the service draws it
    tx = x % TILE
    logo = 18 <= tx <= 30 and 12 <= y <= 22
    return TEXT if logo or (20 <= tx <= 28 and 28 <= y <= 31) else GREY


def window(x, y, swapped=False, both=None, cover=False, drawn=True):
    """The cube's window in the middle of each tile: its left view in tile 0,
    its right view in tile 1 (or one view in both)."""
    tx = x % TILE
    if not cover and not (10 <= tx < 38 and 12 <= y < 36):
        return GREY
    left = (x < TILE) != swapped if both is None else both == "left"
    if not drawn:  # the loading spinner's grey dots over the background
        return DOT if in_square(tx, y, 24, 24, 2) else GREY
    if in_square(tx, y, 24, 24, 4):
        return ORANGE if left else LIGHT_BLUE
    return RED_BG if left else BLUE_BG


CASES = [
    # label, arguments before the file, picture, expected exit code
    ("the empty screen", ["empty"], (2 * TILE, TILE, empty_screen), 0),
    ("the empty screen with the logo above the line", ["empty"], (2 * TILE, TILE, logo_and_line), 0),
    ("light over most of the height", ["empty"],
     (2 * TILE, TILE, lambda x, y: TEXT if 22 <= x % TILE <= 24 and 4 <= y <= 43 else GREY), 1),
    ("a flat grey picture as the empty screen", ["empty"], (2 * TILE, TILE, lambda x, y: GREY), 1),
    ("a logo wider than its tile, cut at the picture's right side", ["empty"],
     (2 * TILE, TILE, lambda x, y: TEXT if (24 <= x and 15 <= y <= 17) or (36 <= x <= 60 and 28 <= y <= 31)
      else GREY), 1),
    ("a logo spilling over the picture's left side", ["empty"],
     (2 * TILE, TILE, lambda x, y: TEXT if (x <= 70 and 15 <= y <= 17) or (36 <= x <= 60 and 28 <= y <= 31)
      else GREY), 1),
    ("the window in both views", ["window", "2x1"], (2 * TILE, TILE, window), 0),
    ("the window in a 2x2 layout", ["window", "2x2"], (2 * TILE, 2 * TILE, lambda x, y: window(x, y % TILE)), 0),
    ("the window with its views swapped", ["window", "2x1"],
     (2 * TILE, TILE, lambda x, y: window(x, y, swapped=True)), 1),
    ("the left view in both tiles", ["window", "2x1"], (2 * TILE, TILE, lambda x, y: window(x, y, both="left")), 1),
    ("the right view in both tiles", ["window", "2x1"],
     (2 * TILE, TILE, lambda x, y: window(x, y, both="right")), 1),
    ("the empty screen where the window should be", ["window", "2x1"], (2 * TILE, TILE, empty_screen), 1),
    ("the loading spinner in place of the content", ["window", "2x1"],
     (2 * TILE, TILE, lambda x, y: window(x, y, drawn=False)), 1),
    ("a flat grey picture as the window", ["window", "2x1"], (2 * TILE, TILE, lambda x, y: GREY), 1),
    ("the atlas uncomposed: no workspace around it", ["window", "2x1"],
     (2 * TILE, TILE, lambda x, y: window(x, y, cover=True)), 1),
    ("a layout the picture does not split into", ["window", "5x1"], (2 * TILE, TILE, window), 1),
    ("a layout that is not COLUMNSxROWS", ["window", "two"], (2 * TILE, TILE, window), 2),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for i, (label, args, picture, expected) in enumerate(CASES):
            path = os.path.join(d, "case%d.png" % i)
            write_png(path, *picture)
            run = subprocess.run([sys.executable, os.path.join(HERE, "check_workspace_picture.py")] + args + [path],
                                 capture_output=True, text=True)
            status = "ok" if run.returncode == expected else "FAILED"
            failures += status != "ok"
            print("%s: %s (exit %d, want %d)\n  %s" % (status, label, run.returncode, expected,
                                                       run.stdout.strip().replace("\n", "\n  ")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
