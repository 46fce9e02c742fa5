#!/usr/bin/env python3
"""Draws the tray icon: a teal disc with a white ring and three linked mesh
nodes, 128x128 RGBA, anti-aliased by 4x4 supersampling. Writes the PNG with
the standard library only, so regenerating it needs nothing installed:

    scripts/tray-icon.py internal/tray/icon.png
"""
import math
import struct
import sys
import zlib

SIZE = 128
SUB = 4  # samples per pixel side
TEAL = (17, 122, 128)
WHITE = (255, 255, 255)
C = SIZE / 2
NODES = [(C, 34.0), (36.0, 84.0), (92.0, 84.0)]


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def sample(x, y):
    """The colour and coverage at one sample point, or None outside."""
    r = math.hypot(x - C, y - C)
    if r > 61:
        return None
    if 50 <= r <= 56:
        return WHITE
    if any(math.hypot(x - nx, y - ny) <= 9 for nx, ny in NODES):
        return WHITE
    for i in range(3):
        (ax, ay), (bx, by) = NODES[i], NODES[(i + 1) % 3]
        if seg_dist(x, y, ax, ay, bx, by) <= 3:
            return WHITE
    return TEAL


def pixel(px, py):
    acc = [0, 0, 0, 0]
    for sy in range(SUB):
        for sx in range(SUB):
            c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
            if c is None:
                continue
            acc[0] += c[0]
            acc[1] += c[1]
            acc[2] += c[2]
            acc[3] += 1
    n = acc[3]
    if n == 0:
        return (0, 0, 0, 0)
    return (acc[0] // n, acc[1] // n, acc[2] // n, round(255 * n / (SUB * SUB)))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main(path):
    rows = b"".join(b"\0" + bytes(v for x in range(SIZE) for v in pixel(x, y)) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
