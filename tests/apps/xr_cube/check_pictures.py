#!/usr/bin/env python3
"""Checks the pictures the main job saved from hvn_xr_cube.

    check_pictures.py atlas ATLAS.png
    check_pictures.py anaglyph|interlaced|squeezed WOVEN.png
    check_pictures.py same-scene REFERENCE.png ATLAS.png

hvn_xr_cube clears the left view to dark red and the right view to dark blue,
and draws its cube orange in the left view and light blue in the right one.

- atlas: the two views side by side: the left tile's background is red
  (red well above blue), the right tile's blue (blue well above red), and in
  each tile some pixels differ clearly from the background (the cube).
- anaglyph: the simulated display takes red from the left view and green and
  blue from the right one, so the background is red and blue together, both
  well above green, over the whole picture (an unwoven side-by-side atlas has
  a blue-free left half and a red-free right half).
- interlaced (period 1, canvas at the panel origin): the columns alternate
  between the two views, even columns the left view's red background, odd
  columns the right view's blue one, along the top and bottom rows.
- squeezed: each view whole in its half, as in the atlas.
- every woven picture must show something drawn over its background: a flat
  picture (one colour, or only the background colours) is refused.
- same-scene: two atlases of the same application (the in-process atlas as
  the reference, the one through the service): in each of the two views the
  cube's bounding box (the pixels far from the tile's corner colour) must
  lie within SAME_SCENE_PX pixels of the reference's, the reference's box
  scaled to the other picture's tile size. An enlarged, shifted or cut-off
  view is refused.

Prints one line per finding and exits 1 when a check fails, 2 when the file
cannot be read. Reads 8-bit RGB and RGBA PNG files (any filter, no
interlace) with the standard library only.
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    idat = b""
    width = height = channels = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace != 0:
                raise ValueError("only 8-bit RGB or RGBA without interlace is read")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if width is None:
        raise ValueError("no IHDR chunk")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    prev = bytearray(stride)
    i = 0
    for _ in range(height):
        filt = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if filt == 1:
                line[x] = (line[x] + a) & 0xFF
            elif filt == 2:
                line[x] = (line[x] + b) & 0xFF
            elif filt == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
            elif filt != 0:
                raise ValueError("unknown PNG filter %d" % filt)
        rows.append(line)
        prev = line
    return width, height, channels, rows


def pixel(img, x, y):
    _, _, channels, rows = img
    o = x * channels
    return rows[y][o], rows[y][o + 1], rows[y][o + 2]


def mean(img, x0, y0, w, h):
    total = [0, 0, 0]
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            p = pixel(img, x, y)
            for k in range(3):
                total[k] += p[k]
    n = w * h
    return tuple(t / n for t in total)


def well_above(a, b):
    return a > 1.5 * b + 8


def corners(img, x0, x1):
    """Mean colours of 4x4 patches in the four corners of columns [x0, x1)."""
    _, height, _, _ = img
    s = 4
    return [mean(img, x, y, s, s) for x in (x0 + 1, x1 - s - 1) for y in (1, height - s - 1)]


def share_unlike(img, x0, x1, ref):
    """Share of pixels in columns [x0, x1) whose colour is far from ref."""
    _, height, _, _ = img
    far = 0
    step = 2
    n = 0
    for y in range(0, height, step):
        for x in range(x0, x1, step):
            p = pixel(img, x, y)
            n += 1
            if sum(abs(p[k] - ref[k]) for k in range(3)) > 60:
                far += 1
    return far / n


def drawn_share(img):
    """Share of pixels far from the picture's background colours: its
    commonest colour, and the second commonest when that covers at least 30%
    of the picture as well (the two views' backgrounds of interlaced
    columns)."""
    width, height, _, _ = img
    counts = {}
    samples = []
    for y in range(0, height, 2):
        for x in range(0, width, 2):
            p = pixel(img, x, y)
            samples.append(p)
            key = tuple(v // 16 for v in p)
            counts[key] = counts.get(key, 0) + 1
    commonest = sorted(counts, key=counts.get, reverse=True)[:2]
    commonest = [key for i, key in enumerate(commonest) if i == 0 or counts[key] >= 0.3 * len(samples)]
    refs = [tuple(v * 16 + 8 for v in key) for key in commonest]
    far = sum(1 for p in samples if all(sum(abs(p[k] - r[k]) for k in range(3)) > 60 for r in refs))
    return far / len(samples)


def check_not_flat(img, name):
    """A woven picture must show the cube over its background: a flat picture
    (one colour, or only the backgrounds) was taken before anything was
    presented, or shows nothing that was drawn."""
    share = drawn_share(img)
    if share < 0.005:
        print("%s: a flat picture: only %.2f%% of pixels differ from its background colours" % (name, 100 * share))
        return False
    print("%s: %.1f%% of pixels drawn over the background" % (name, 100 * share))
    return True


def check_atlas(img, name="atlas"):
    width = img[0]
    half = width // 2
    ok = True
    for label, x0, x1, warm in (("left", 0, half, True), ("right", half, width, False)):
        for c in corners(img, x0, x1):
            if warm and not well_above(c[0], c[2]):
                print("%s: the %s view's background %s is not red" % (name, label, fmt(c)))
                ok = False
            if not warm and not well_above(c[2], c[0]):
                print("%s: the %s view's background %s is not blue" % (name, label, fmt(c)))
                ok = False
        share = share_unlike(img, x0, x1, corners(img, x0, x1)[0])
        if share < 0.005:
            print("%s: nothing drawn over the %s view's background (%.2f%% of pixels differ)" % (name, label, 100 * share))
            ok = False
        else:
            print("%s: %s view: background and cube (%.1f%% of pixels)" % (name, label, 100 * share))
    return ok


def check_anaglyph(img):
    width = img[0]
    ok = True
    for c in corners(img, 0, width):
        if not (well_above(c[0], c[1]) and well_above(c[2], c[1])):
            print("anaglyph: background %s is not the left view's red with the right view's blue" % fmt(c))
            ok = False
    if ok:
        print("anaglyph: red of the left view and blue of the right view over the whole picture")
    return check_not_flat(img, "anaglyph") and ok


def check_interlaced(img):
    width, height = img[0], img[1]
    wrong = 0
    n = 0
    for y in (2, height - 3):
        for x in range(0, width - 1, 2):
            left, right = pixel(img, x, y), pixel(img, x + 1, y)
            n += 1
            if not (well_above(left[0], left[2]) and well_above(right[2], right[0])):
                wrong += 1
    if wrong > n // 100:
        print("interlaced: %d of %d column pairs along the edges are not left-red, right-blue" % (wrong, n))
        check_not_flat(img, "interlaced")
        return False
    print("interlaced: the columns alternate between the left and the right view")
    return check_not_flat(img, "interlaced")


SAME_SCENE_PX = 6


def cube_box(img, x0, x1):
    """The bounding box (left, top, right, bottom) of the pixels of columns
    [x0, x1) far from the tile's corner colour, as fractions of the tile's
    size; None when nothing is drawn."""
    _, height, _, _ = img
    ref = corners(img, x0, x1)[0]
    bx0, by0, bx1, by1 = x1, height, -1, -1
    for y in range(height):
        for x in range(x0, x1):
            p = pixel(img, x, y)
            if sum(abs(p[k] - ref[k]) for k in range(3)) > 60:
                bx0, by0, bx1, by1 = min(bx0, x), min(by0, y), max(bx1, x), max(by1, y)
    if bx1 < 0:
        return None
    w = float(x1 - x0)
    return ((bx0 - x0) / w, by0 / float(height), (bx1 + 1 - x0) / w, (by1 + 1) / float(height))


def check_same_scene(ref, img):
    ok = True
    for label, k in (("left", 0), ("right", 1)):
        boxes = []
        for pic in (ref, img):
            half = pic[0] // 2
            boxes.append(cube_box(pic, k * half, (k + 1) * half))
        tw, th = img[0] // 2, img[1]
        if boxes[0] is None or boxes[1] is None:
            print("same-scene: the %s view shows no cube in the %s" %
                  (label, "reference" if boxes[0] is None else "picture"))
            ok = False
            continue
        want = [v * s for v, s in zip(boxes[0], (tw, th, tw, th))]
        got = [v * s for v, s in zip(boxes[1], (tw, th, tw, th))]
        worst = max(abs(a - b) for a, b in zip(want, got))
        print("same-scene: %s view: the cube at (%.0f,%.0f)-(%.0f,%.0f), the reference's at (%.0f,%.0f)-(%.0f,%.0f) "
              "in a %dx%d tile" % tuple([label] + got + want + [tw, th]))
        if worst > SAME_SCENE_PX:
            print("same-scene: the %s view's cube is %.0f px off the reference's (more than %d px): another "
                  "picture of the same scene" % (label, worst, SAME_SCENE_PX))
            ok = False
    return ok


def fmt(c):
    return "(%d, %d, %d)" % tuple(round(v) for v in c)


def main(argv):
    checks = {"atlas": check_atlas, "anaglyph": check_anaglyph, "interlaced": check_interlaced,
              "squeezed": lambda img: check_atlas(img, "squeezed"),
              "not-flat": lambda img: check_not_flat(img, "picture")}
    pictures = 2 if len(argv) > 1 and argv[1] == "same-scene" else 1
    if len(argv) != 2 + pictures or (pictures == 1 and argv[1] not in checks):
        print("usage: check_pictures.py atlas|anaglyph|interlaced|squeezed|not-flat FILE.png\n"
              "       check_pictures.py same-scene REFERENCE.png ATLAS.png", file=sys.stderr)
        return 2
    imgs = []
    for path in argv[2:]:
        try:
            img = read_png(path)
        except (OSError, ValueError, zlib.error) as e:
            print("%s: %s" % (path, e))
            return 2
        if img[0] < 16 or img[1] < 16:
            print("%s: %dx%d is too small to check" % (path, img[0], img[1]))
            return 1
        imgs.append(img)
    if pictures == 2:
        return 0 if check_same_scene(*imgs) else 1
    return 0 if checks[argv[1]](imgs[0]) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
