#!/usr/bin/env python3
"""Draws the program and action icons of the resource bundle in the Tango palette.

Each icon is a list of shapes on a 16 x 16 unit canvas, rasterised with 4 x 4 supersampling at
every size it is stored in, and written as <name>-<size>.png under resources/icons. The resource
file resources/icons.qrc lists them under their bare file names (":add-plot-16.png").
Run from anywhere: python3 tools/make_icons.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'resources')

# Tango palette
BUTTER = [(252, 233, 79), (237, 212, 0), (196, 160, 0)]
CHAMELEON = [(138, 226, 52), (115, 210, 22), (78, 154, 6)]
ORANGE = [(252, 175, 62), (245, 121, 0), (206, 92, 0)]
CHOCOLATE = [(233, 185, 110), (193, 125, 17), (143, 89, 2)]
SKYBLUE = [(114, 159, 207), (52, 101, 164), (32, 74, 135)]
PLUM = [(173, 127, 168), (117, 80, 123), (92, 53, 102)]
RED = [(239, 41, 41), (204, 0, 0), (164, 0, 0)]
ALU = [(238, 238, 236), (211, 215, 207), (186, 189, 182), (136, 138, 133), (85, 87, 83),
       (46, 52, 54)]
WHITE = (255, 255, 255)


# Shapes: signed distance functions (negative inside), in canvas units.
def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def box(x0, y0, x1, y1, r=0.0):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return d


def seg_dist(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(1, max(0, t))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def polygon(*pts):
    n = len(pts)

    def d(x, y):
        dist = min(seg_dist(x, y, *pts[i], *pts[(i + 1) % n]) for i in range(n))
        inside = False
        for i in range(n):
            (ax, ay), (bx, by) = pts[i], pts[(i + 1) % n]
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -dist if inside else dist
    return d


def line(*pts, w=1.0):
    """A polyline of width w as a filled shape."""
    def d(x, y):
        return min(seg_dist(x, y, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1)) - w / 2
    return d


def arc(cx, cy, r, a0, a1, w=1.0):
    """Ring segment from angle a0 to a1 (degrees, counter-clockwise from +x, y pointing down)."""
    def d(x, y):
        ang = math.degrees(math.atan2(cy - y, x - cx)) % 360
        lo, hi = a0 % 360, a1 % 360
        within = lo <= ang <= hi if lo <= hi else (ang >= lo or ang <= hi)
        if within:
            return abs(math.hypot(x - cx, y - cy) - r) - w / 2
        ends = [(cx + r * math.cos(math.radians(a)), cy - r * math.sin(math.radians(a)))
                for a in (a0, a1)]
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - w / 2
    return d


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


# An icon is a list of (shape, fill, stroke colour or None, stroke width).
def filled(shape, fill, stroke=None, sw=1.0):
    return (shape, fill, stroke, sw)


def document(x0=3, y0=1.5, x1=13, y1=14.5):
    return [filled(polygon((x0, y0), (x1 - 3, y0), (x1, y0 + 3), (x1, y1), (x0, y1)), WHITE,
                   ALU[3]),
            filled(polygon((x1 - 3, y0), (x1, y0 + 3), (x1 - 3, y0 + 3)), ALU[1], ALU[3])]


def text_lines(x0, x1, ys, colour=ALU[3]):
    return [filled(line((x0, y), (x1, y), w=0.9), colour) for y in ys]


def plus(cx, cy, r=3.0):
    return [filled(union(box(cx - r, cy - 1, cx + r, cy + 1, 0.3),
                         box(cx - 1, cy - r, cx + 1, cy + r, 0.3)), CHAMELEON[1], CHAMELEON[2],
                   0.8)]


def arrow(points, colour):
    return [filled(polygon(*points), colour[1], colour[2], 0.8)]


def folder(open_=False):
    back = filled(polygon((1.5, 3), (6, 3), (7.5, 4.5), (14.5, 4.5), (14.5, 13.5), (1.5, 13.5)),
                  BUTTER[1], BUTTER[2], 0.9)
    if open_:
        front = filled(polygon((3.5, 7), (15.5, 7), (13.5, 13.5), (1.5, 13.5)), BUTTER[0],
                       BUTTER[2], 0.9)
    else:
        front = filled(box(1.5, 6.5, 14.5, 13.5, 0.5), BUTTER[0], BUTTER[2], 0.9)
    return [back, front]


def info_sign(colour=SKYBLUE, r=7.0):
    return [filled(circle(8, 8, r), colour[1], colour[2], 0.8),
            filled(circle(8, 4.6, 1.1), WHITE),
            filled(box(7, 6.8, 9, 12, 0.4), WHITE)]


def chart():
    return [filled(box(1.5, 2, 13, 13.5, 0.5), WHITE, ALU[3], 0.9),
            filled(line((3, 11.5), (5.5, 7.5), (8, 9), (11.5, 4), w=1.3), SKYBLUE[1])]


def gear(cx=8, cy=8, r=5.2, teeth=8, colour=ALU):
    pts = []
    for i in range(teeth * 4):
        a = 2 * math.pi * i / (teeth * 4)
        rr = r + 1.7 if (i % 4) in (1, 2) else r
        pts.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    return [filled(minus(polygon(*pts), circle(cx, cy, 2.2)), colour[2], colour[4], 0.8)]


def circular_arrow(colour, cx=8, cy=8, r=5):
    return [filled(arc(cx, cy, r, 100, 380, w=2.0), colour[1]),
            filled(polygon((cx + 0.5, cy - r - 3.2), (cx + 0.5, cy - r + 3.2), (cx - 3.2, cy - r)),
                   colour[1])]


ICONS = {
    'tessaro': [filled(box(0.5, 0.5, 15.5, 15.5, 3), SKYBLUE[1], SKYBLUE[2], 1),
                filled(box(3, 9, 5, 13), ALU[0]), filled(box(6, 5, 8, 13), ALU[0]),
                filled(box(9, 3, 11, 13), ALU[0]), filled(box(12, 7, 14, 13), ALU[0]),
                filled(line((2, 12), (5, 8), (9, 3.5), (12, 6), (14.5, 9), w=1.2), ORANGE[0])],
    'lumivue': [filled(box(0.5, 0.5, 15.5, 15.5, 3), CHAMELEON[2], CHAMELEON[2], 1),
                filled(line((2.5, 12), (5, 8.5), (7.5, 10), (11, 3.5), w=1.3), ALU[0]),
                filled(circle(9.5, 7.5, 3.4), SKYBLUE[0]),
                filled(arc(9.5, 7.5, 3.4, 0, 360, w=1.6), BUTTER[0]),
                filled(line((7.2, 10.2), (3.2, 14), w=2.2), BUTTER[0])],
    'go-last': arrow([(2, 5.5), (8, 5.5), (8, 2.5), (13, 8), (8, 13.5), (8, 10.5), (2, 10.5)],
                     CHAMELEON) + [filled(box(13, 2.5, 15, 13.5), CHAMELEON[2])],
    'fit-time': [filled(box(1, 2, 2.8, 14), ALU[4]), filled(box(13.2, 2, 15, 14), ALU[4])]
    + arrow([(3.5, 8), (7, 4.5), (7, 7), (9, 7), (9, 4.5), (12.5, 8), (9, 11.5), (9, 9), (7, 9),
             (7, 11.5)], SKYBLUE),
    'exit': [filled(box(2, 1.5, 10, 14.5, 0.5), CHOCOLATE[1], CHOCOLATE[2], 0.9),
             filled(circle(8, 8.5, 0.8), BUTTER[0])]
    + arrow([(7, 6.5), (11, 6.5), (11, 4), (15, 8), (11, 12), (11, 9.5), (7, 9.5)], RED),
    'add-plot': chart() + plus(12, 12, 3.2),
    'measurement-setup': document() + text_lines(5, 11, [6, 8.5, 11])
    + [filled(circle(5.2, 6, 1), SKYBLUE[1])],
    'new-setup': document() + text_lines(5, 9, [6, 8.5]) + plus(11.5, 11.5, 3.2),
    'open-file': document(5, 1, 14.5, 12) + text_lines(7, 12, [5.5, 8])
    + [filled(box(1.5, 7.5, 11.5, 14.5, 0.5), BUTTER[0], BUTTER[2], 0.9)],
    'run': [filled(polygon((3.5, 2), (14, 8), (3.5, 14)), CHAMELEON[1], CHAMELEON[2], 1)],
    'run-single': [filled(polygon((2, 2), (11, 8), (2, 14)), CHAMELEON[1], CHAMELEON[2], 1),
                   filled(box(12, 2, 14.5, 14, 0.3), CHAMELEON[2])],
    'stop': [filled(box(2.5, 2.5, 13.5, 13.5, 1.2), RED[1], RED[2], 1)],
    'force-offset': [filled(circle(8, 8, 6.5), BUTTER[1], BUTTER[2], 1)]
    + arrow([(6.5, 3.5), (9.5, 3.5), (9.5, 8), (12, 8), (8, 12.5), (4, 8), (6.5, 8)], SKYBLUE),
    'disable-offset': [filled(circle(8, 8, 6.5), BUTTER[1], BUTTER[2], 1),
                       filled(line((3.5, 3.5), (12.5, 12.5), w=2.2), RED[1])],
    'back-to-normal': circular_arrow(CHAMELEON),
    'custom-script': document() + [filled(line((7, 5.5), (4.5, 9), (7, 12.5), w=1.6), ORANGE[2]),
                                   filled(line((9, 5.5), (11.5, 9), (9, 12.5), w=1.6), ORANGE[2])],
    'adjust-parameters': [filled(line((2, y), (14, y), w=1.0), ALU[3]) for y in (4, 8, 12)]
    + [filled(box(x - 1.3, y - 2, x + 1.3, y + 2, 0.5), SKYBLUE[0], SKYBLUE[2], 0.8)
       for x, y in ((5, 4), (11, 8), (7, 12))],
    'measurement-info': info_sign(),
    'measurement-info-attention': info_sign()
    + [filled(circle(12.5, 3.5, 3), RED[1], WHITE, 0.8)],
    'open-folder': folder(True),
    'open-many-files': document(5, 0.5, 15, 11.5) + document(1, 4.5, 11, 15.5)
    + text_lines(3, 9, [9, 11.5]),
    'reinvert': circular_arrow(PLUM)
    + [filled(line((5, 10), (7, 6.5), (9, 8.5), (11, 6), w=1.1), PLUM[2])],
    'save-data': [filled(box(1.5, 1.5, 14.5, 14.5, 1), SKYBLUE[1], SKYBLUE[2], 0.9),
                  filled(box(4, 1.5, 12, 6.5), ALU[0], SKYBLUE[2], 0.8),
                  filled(box(9, 2.5, 10.8, 5.5), SKYBLUE[2]),
                  filled(box(3.5, 9, 12.5, 14.5, 0.3), WHITE, SKYBLUE[2], 0.8)],
    'export-data': document(1.5, 1.5, 10.5, 14.5) + text_lines(3.5, 8, [6, 8.5, 11])
    + arrow([(7, 8), (11, 8), (11, 5), (15.5, 10), (11, 15), (11, 12), (7, 12)], CHAMELEON),
    'add-fields': [filled(box(1.5, y - 1.2, 11, y + 1.2, 0.4), WHITE, ALU[3], 0.8)
                   for y in (3, 7, 11)] + plus(12, 12, 3.2),
    'arrow-up': arrow([(8, 1.5), (14, 8), (10.5, 8), (10.5, 14.5), (5.5, 14.5), (5.5, 8), (2, 8)],
                      CHAMELEON),
    'arrow-down': arrow([(8, 14.5), (14, 8), (10.5, 8), (10.5, 1.5), (5.5, 1.5), (5.5, 8),
                         (2, 8)], CHAMELEON),
    'spectrogram': [filled(box(1 + 3.5 * i, 1 + 3.5 * j, 4.2 + 3.5 * i, 4.2 + 3.5 * j, 0.3), c)
                    for j, row in enumerate([[SKYBLUE[2], PLUM[1], RED[1], ORANGE[1]],
                                             [SKYBLUE[1], RED[1], ORANGE[0], BUTTER[0]],
                                             [SKYBLUE[1], PLUM[1], RED[1], ORANGE[1]],
                                             [SKYBLUE[2], SKYBLUE[1], PLUM[1], SKYBLUE[1]]])
                    for i, c in enumerate(row)],
    'settings': gear(),
    'remove': [filled(union(line((3.5, 3.5), (12.5, 12.5), w=3), line((12.5, 3.5), (3.5, 12.5),
                                                                      w=3)), RED[1], RED[2], 0.8)],
    'clipboard-copy': [filled(box(2, 2.5, 12, 15, 1), CHOCOLATE[1], CHOCOLATE[2], 0.9),
                       filled(box(3.5, 4.5, 10.5, 13.5), WHITE),
                       filled(box(5, 1.5, 9, 4, 0.5), ALU[2], ALU[4], 0.8)]
    + document(7, 6, 15, 15.5) + text_lines(8.5, 13, [10, 12.5]),
    'clear-text': [filled(polygon((1, 8), (5.5, 3), (15, 3), (15, 13), (5.5, 13)), ALU[2], ALU[4],
                          0.9),
                   filled(union(line((7.5, 5.5), (12.5, 10.5), w=1.6),
                                line((12.5, 5.5), (7.5, 10.5), w=1.6)), WHITE)],
    'info': info_sign(),
    'critical': [filled(circle(8, 8, 7), RED[1], RED[2], 0.8),
                 filled(union(line((5, 5), (11, 11), w=2.2), line((11, 5), (5, 11), w=2.2)),
                        WHITE)],
    'warning': [filled(polygon((8, 0.8), (15.5, 14.5), (0.5, 14.5)), BUTTER[1], BUTTER[2], 0.8),
                filled(box(7, 5, 9, 10.5, 0.5), ALU[5]), filled(circle(8, 12.6, 1.1), ALU[5])],
}

# Sizes kept per name; the icon loader takes 16 and 22, the program icons every size listed.
SIZES = {name: (16, 22) for name in ICONS}
SIZES.update({'tessaro': (16, 22, 32, 48, 100), 'lumivue': (16, 22, 32, 48, 100),
              'info': (12,), 'critical': (12,), 'warning': (12, 16)})


def render(shapes, size, samples=4):
    scale = 16.0 / size
    pixels = bytearray()
    offsets = [(i + 0.5) / samples for i in range(samples)]
    # A stroke stays at least one device pixel wide, so small icons keep their outline.
    for py in range(size):
        pixels.append(0)  # PNG filter: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in offsets:
                for sx in offsets:
                    x, y = (px + sx) * scale, (py + sy) * scale
                    cr = cg = cb = ca = 0.0
                    for shape, fill, stroke, sw in shapes:
                        d = shape(x, y)
                        w = max(sw, scale) / 2 if stroke else 0
                        colour = None
                        if stroke and abs(d) <= w:
                            colour = stroke
                        elif d <= -w or (not stroke and d <= 0):
                            colour = fill
                        if colour:
                            cr, cg, cb, ca = colour[0], colour[1], colour[2], 1.0
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            n = samples * samples
            if a > 0:
                pixels += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                pixels += bytes(4)
    return pixels


def write_png(path, size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))
    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) +
                chunk(b'IDAT', zlib.compress(bytes(pixels), 9)) + chunk(b'IEND', b''))


def main():
    os.makedirs(os.path.join(OUT, 'icons'), exist_ok=True)
    files = []
    for name, shapes in sorted(ICONS.items()):
        for size in SIZES[name]:
            file = '%s-%d.png' % (name, size)
            write_png(os.path.join(OUT, 'icons', file), size, render(shapes, size))
            files.append(file)
    with open(os.path.join(OUT, 'icons.qrc'), 'w') as f:
        f.write('<!DOCTYPE RCC>\n<!-- Written by tools/make_icons.py -->\n'
                '<RCC version="1.0">\n<qresource prefix="/">\n')
        for file in files:
            f.write('    <file alias="%s">icons/%s</file>\n' % (file, file))
        f.write('</qresource>\n</RCC>\n')


if __name__ == '__main__':
    main()
