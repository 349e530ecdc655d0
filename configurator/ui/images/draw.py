#!/usr/bin/env python3
"""Draws the row images of tree and list (16 and 32 pixels) as PNG files beside this script.

Index = the image number the table definitions and the document use. Run it again after a change;
the PNG files are checked in.
"""
import math
import os
import struct
import zlib

S = 128  # drawing grid; scaled down to 32 and 16 by averaging


def png(path, size, px):
    raw = b"".join(b"\0" + bytes(v for p in px[y * size:(y + 1) * size] for v in p) for y in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


class Canvas:
    def __init__(self):
        self.p = [[0, 0, 0, 0] for _ in range(S * S)]

    def put(self, x, y, c):
        if 0 <= x < S and 0 <= y < S:
            self.p[y * S + x] = list(c) + [255] if len(c) == 3 else list(c)

    def fill(self, inside, c):
        for y in range(S):
            for x in range(S):
                if inside(x + 0.5, y + 0.5):
                    self.put(x, y, c)

    def rect(self, x0, y0, x1, y1, c, r=0):
        def inside(x, y):
            if not (x0 <= x <= x1 and y0 <= y <= y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        self.fill(inside, c)

    def circle(self, cx, cy, r, c, inner=0):
        self.fill(lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r, c)

    def poly(self, pts, c):
        def inside(x, y):
            n, hit = len(pts), False
            for i in range(n):
                (xa, ya), (xb, yb) = pts[i], pts[(i + 1) % n]
                if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / (yb - ya):
                    hit = not hit
            return hit
        self.fill(inside, c)

    def line(self, pts, w, c):
        def dist(x, y, a, b):
            (xa, ya), (xb, yb) = a, b
            dx, dy = xb - xa, yb - ya
            t = max(0, min(1, ((x - xa) * dx + (y - ya) * dy) / (dx * dx + dy * dy or 1)))
            return math.hypot(x - xa - t * dx, y - ya - t * dy)
        segs = list(zip(pts, pts[1:]))
        self.fill(lambda x, y: any(dist(x, y, a, b) <= w / 2 for a, b in segs), c)

    def scaled(self, size):
        k = S // size
        out = []
        for y in range(size):
            for x in range(size):
                acc = [0, 0, 0, 0]
                for j in range(k):
                    for i in range(k):
                        p = self.p[(y * k + j) * S + x * k + i]
                        for n in range(3):
                            acc[n] += p[n] * p[3]
                        acc[3] += p[3]
                a = acc[3]
                out.append((0, 0, 0, 0) if a == 0 else tuple(round(acc[n] / a) for n in range(3)) + (round(a / (k * k)),))
        return out


DARK = (40, 40, 48)


def tile(c):
    c.rect(4, 4, 124, 124, (205, 210, 220), 18)
    c.rect(10, 10, 118, 118, (236, 239, 244), 14)


def device(c):
    c.rect(8, 28, 120, 104, DARK, 14)
    c.rect(14, 34, 114, 98, (120, 130, 145), 10)
    c.circle(64, 66, 28, DARK)
    c.circle(64, 66, 22, (60, 120, 200))
    c.circle(56, 58, 7, (200, 225, 255))
    c.rect(88, 18, 112, 30, DARK, 4)


def folder(c, open_=False):
    c.poly([(6, 26), (48, 26), (58, 38), (122, 38), (122, 110), (6, 110)], (150, 110, 20))
    c.poly([(12, 32), (46, 32), (56, 44), (116, 44), (116, 104), (12, 104)], (240, 190, 60))
    if open_:
        c.poly([(30, 58), (126, 58), (104, 110), (6, 110)], (150, 110, 20))
        c.poly([(34, 64), (118, 64), (100, 104), (14, 104)], (255, 220, 120))


def data_item(c, color, glyph):
    c.poly([(10, 30), (86, 30), (120, 64), (86, 98), (10, 98)], DARK)
    c.poly([(16, 36), (83, 36), (111, 64), (83, 92), (16, 92)], color)
    c.circle(88, 64, 7, DARK)
    glyph(c)


def numeric(c):
    for x in (34, 54):
        c.line([(x + 4, 46), (x - 4, 82)], 6, (255, 255, 255))
    c.line([(24, 56), (68, 56)], 6, (255, 255, 255))
    c.line([(22, 72), (66, 72)], 6, (255, 255, 255))


def text(c):
    for y, w in ((50, 50), (64, 40), (78, 50)):
        c.line([(26, y), (26 + w, y)], 6, (255, 255, 255))


def boolean(c):
    c.rect(24, 52, 70, 76, (255, 255, 255), 12)
    c.circle(58, 64, 9, (40, 150, 60))


def globe(c):
    c.circle(64, 64, 46, (30, 90, 170))
    c.circle(64, 64, 40, (90, 160, 230))
    c.line([(24, 64), (104, 64)], 5, (30, 90, 170))
    c.fill(lambda x, y: abs(((x - 64) / 18) ** 2 + ((y - 64) / 40) ** 2 - 1) < 0.12, (30, 90, 170))
    c.line([(64, 24), (64, 104)], 5, (30, 90, 170))


def conversion(c, small=False):
    c.line([(22, 46), (94, 46)], 10, (220, 120, 20))
    c.poly([(88, 30), (112, 46), (88, 62)], (220, 120, 20))
    c.line([(106, 82), (34, 82)], 10, (150, 80, 10))
    c.poly([(40, 66), (16, 82), (40, 98)], (150, 80, 10))


def parameter(c):
    c.circle(64, 64, 40, (110, 60, 160))
    for k in range(8):
        a = k * math.pi / 4
        c.circle(64 + 44 * math.cos(a), 64 + 44 * math.sin(a), 9, (110, 60, 160))
    c.circle(64, 64, 16, (236, 230, 245))


def signal(c):
    pts = [(14 + i, 64 - 34 * math.sin((i) / 100 * 2 * math.pi)) for i in range(0, 101, 4)]
    c.line([(10, 64), (118, 64)], 3, (150, 160, 170))
    c.line(pts, 9, (20, 140, 140))


def alarm(c, mark=None):
    c.poly([(64, 12), (122, 112), (6, 112)], DARK)
    c.poly([(64, 26), (112, 106), (16, 106)], (230, 60, 50))
    if mark == "limit":
        c.line([(36, 90), (92, 90)], 8, (255, 255, 255))
        c.line([(64, 46), (64, 76)], 8, (255, 255, 255))
    elif mark == "digital":
        c.rect(48, 56, 80, 92, (255, 255, 255), 3)
        c.rect(56, 64, 72, 84, (230, 60, 50))
    else:
        c.line([(64, 46), (64, 78)], 10, (255, 255, 255))
        c.circle(64, 94, 6, (255, 255, 255))


def root(glyph):
    def draw(c):
        tile(c)
        glyph(c)
    return draw


IMAGES = [
    device,                                   # 0 device
    folder,                                   # 1 folder
    lambda c: data_item(c, (50, 110, 200), numeric),  # 2 numeric data item
    root(globe),                              # 3 address space
    root(conversion),                         # 4 conversions
    root(parameter),                          # 5 device parameters
    root(signal),                             # 6 simulation signals
    root(alarm),                              # 7 alarm definitions
    conversion,                               # 8 conversion
    parameter,                                # 9 device parameter
    signal,                                   # 10 simulation signal
    lambda c: alarm(c, "limit"),              # 11 limit alarm
    lambda c: alarm(c, "digital"),            # 12 digital alarm
    lambda c: folder(c, True),                # 13 open folder
    lambda c: data_item(c, (40, 150, 90), text),       # 14 text data item
    lambda c: data_item(c, (200, 80, 60), boolean),    # 15 Boolean data item
]

if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for index, draw in enumerate(IMAGES):
        c = Canvas()
        draw(c)
        for size in (16, 32):
            png(os.path.join(here, f"row{index}_{size}.png"), size, c.scaled(size))
