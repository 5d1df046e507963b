#!/usr/bin/python3
"""Independent bitrate split in IEEE single precision (each step rounded to float32),
the source of the large-total case in bitrate_test.cpp."""
import math
import struct


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def split(total, displays, focus=None):
    n = len(displays)
    if n == 0:
        return {}
    if n == 1:
        return {displays[0][0]: max(total, 300)}
    if total <= n * 300:
        return {d[0]: max(total // n, 1) for d in displays}
    rest = f32(total - n * 300)
    weights = []
    for ident, w, h in displays:
        weight = max(f32(math.sqrt(f32(f32(w) * f32(h)))), 1.0)
        weights.append(f32(weight * 2) if ident == focus else weight)
    total_weight = f32(0)
    for w in weights:
        total_weight = f32(total_weight + w)
    return {d[0]: min(300 + int(f32(f32(w / total_weight) * rest)), 2**32 - 1) for d, w in zip(displays, weights)}


if __name__ == "__main__":
    print(split(4294967295, [("big", 65535, 65535), ("dot", 1, 1)]))
    print(split(8000, [("sintetico_0", 1280, 720), ("sintetico_1", 1024, 640)], "sintetico_0"))
