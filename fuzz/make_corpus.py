#!/usr/bin/python3
"""Writes the seed inputs of the incoming-cloud fuzzer into corpus/.

The byte layout is the one incoming_cloud_fuzzer.cpp decodes; each seed is a
small message of a kind drivers send or a known way of getting one wrong, and
each finding one that the fuzzer showed to be mishandled.
"""

import math
import os
import struct
import sys

INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64 = range(1, 9)
NAMES = {"x": 0, "y": 1, "z": 2, "intensity": 3, "ring": 4, "t": 5, "": 6}
NAN = float("nan")


def small_or_u32(value):
    return bytes([value]) if value < 0xFF else b"\xff" + struct.pack("<I", value)


def encode_field(name, datatype, offset, count=1):
    out = bytes([NAMES[name]]) if name in NAMES else bytes([7, len(name)]) + name.encode("latin-1")
    return out + bytes([datatype]) + small_or_u32(offset) + small_or_u32(count)


def encode(fields, data, *, point_step=0, height=1, row_padding=0, width_delta=0, row_delta=0, raw=None,
           is_dense=1, big_endian=False, seq=0, stamp=(0, 0), frame_id="lidar"):
    """`raw` = (height, width, point_step, row_step) takes them as given instead of deriving width."""
    out = bytes([(1 if big_endian else 0) | (2 if raw else 0), is_dense])
    out += struct.pack("<III", seq, *stamp)
    out += bytes([len(frame_id)]) + frame_id.encode("latin-1")
    out += bytes([len(fields)]) + b"".join(encode_field(*field) for field in fields)
    if raw:
        out += struct.pack("<IIII", *raw)
    else:
        out += bytes([point_step, height, row_padding]) + struct.pack("<bb", width_delta, row_delta)
    return out + data


def points(layout, rows, pad=b""):
    """Packs rows of points with struct `layout`, each row followed by `pad`."""
    return b"".join(b"".join(struct.pack(layout, *p) for p in row) + pad for row in rows)


XYZI = [("x", FLOAT32, 0), ("y", FLOAT32, 4), ("z", FLOAT32, 8), ("intensity", FLOAT32, 12)]
XYZ = XYZI[:3]
LINE = [[(1.0 * i, -2.0, 0.5 * i, 10.0 * i) for i in range(6)]]

SEEDS = {
    "xyzi-line": encode(XYZI, points("<4f", LINE), point_step=16),
    "xyz-organized-nan-claimed-dense": encode(
        XYZ, points("<3f", [[(1, 2, 3), (NAN, NAN, NAN), (4, 5, 6)], [(7, 8, 9), (1, 1, math.inf), (0, 0, 0)]]),
        point_step=12, height=2, is_dense=1),
    "xyz-all-nan": encode(XYZ, points("<3f", [[(NAN, NAN, NAN)] * 4]), point_step=12, is_dense=0),
    "rows-padded-ring-time": encode(
        XYZI + [("ring", UINT16, 16), ("t", FLOAT32, 18)],
        points("<4fHf", [[(i, r, 1.5, 7, r, 0.001 * i) for i in range(3)] for r in range(3)], pad=b"\0" * 4),
        point_step=22, height=3, row_padding=4, seq=41, stamp=(1700000000, 250000000), frame_id="velo_top"),
    "aligned-ouster-like": encode(
        [("x", FLOAT32, 0), ("y", FLOAT32, 4), ("z", FLOAT32, 8), ("t", UINT32, 16), ("intensity", FLOAT32, 20),
         ("ring", UINT8, 24), ("reflectivity", UINT16, 26), ("range", UINT32, 32)],
        points("<3f4xIfB1xH4xI12x", [[(i, 2 * i, -i, 100 * i, 3.0, i, 9, 1000) for i in range(2)]]),
        point_step=48, frame_id="os_sensor"),
    "fields-reversed": encode([("z", FLOAT32, 0), ("y", FLOAT32, 4), ("x", FLOAT32, 8), ("intensity", FLOAT32, 12)],
                              points("<4f", LINE), point_step=16),
    "duplicate-x-first-float64": encode(
        [("x", FLOAT64, 0), ("x", FLOAT32, 8), ("y", FLOAT32, 12), ("z", FLOAT32, 16)],
        points("<d3f", [[(1.0, 2.0, 3.0, 4.0)] * 2]), point_step=20, big_endian=True),
    "intensity-count-zero": encode(XYZ + [("intensity", FLOAT32, 12, 0)], points("<4f", LINE), point_step=16),
    "unknown-datatypes-far-offsets": encode(
        XYZ + [("rgb", 0, 0xFFFFFFF0, 3), ("\xff\x00", 200, 70000, 0xFFFFFFFF)], points("<3f", [[(1, 2, 3)] * 3]),
        point_step=12),
    "xyz-float64": encode([("x", FLOAT64, 0), ("y", FLOAT64, 8), ("z", FLOAT64, 16)],
                          points("<3d", [[(1, 2, 3)] * 2]), point_step=24),
    "missing-z": encode(XYZ[:2], points("<2f", [[(1, 2)] * 3]), point_step=8),
    "x-count-zero": encode([("x", FLOAT32, 0, 0)] + XYZ[1:], points("<3f", [[(1, 2, 3)] * 2]), point_step=12),
    "field-past-point-step": encode(XYZ + [("intensity", FLOAT32, 12)], points("<3f", [[(1, 2, 3)] * 3]),
                                    point_step=12),
    "data-short-of-rows": encode(XYZ, points("<3f", [[(1, 2, 3)] * 3]), point_step=12, row_delta=1),
    "row-step-below-width": encode(XYZ, points("<3f", [[(1, 2, 3)] * 4]), raw=(1, 4, 12, 44)),
    # Finite values a float cannot move or square: sentinels some drivers emit, and the float limit.
    "xyz-huge-finite": encode(
        XYZI, points("<4f", [[(3.4e38, 0, 0, 1), (1, 2, 3, 4), (0, -3.4e38, 1e30, 5), (1e4, -1e4, 1e4, 6),
                              (0, 0, 10000.001, 7)]]), point_step=16, is_dense=1),
    "xyz-all-huge-finite": encode(XYZ, points("<3f", [[(3.4e38, 3.4e38, 3.4e38)] * 3]), point_step=12),
    "frame-control-characters": encode(XYZI, points("<4f", LINE), point_step=16,
                                       frame_id="rear\x1b[31m\r\n\x00\"'\\"),
    # A layout with no bytes per point, and one that claims more rows and columns than 32 bits of bytes.
    "point-step-zero": encode(XYZ, points("<3f", [[(1, 2, 3)] * 4]), raw=(1, 4, 0, 0)),
    "width-height-absurd": encode(XYZ, points("<3f", [[(1, 2, 3)] * 4]), raw=(0xFFFFFFFF, 0xFFFFFFFF, 12, 48)),
    "overlapping-xyz-one-float": encode([("x", FLOAT32, 0), ("y", FLOAT32, 0), ("z", FLOAT32, 0)],
                                        points("<f", [[(5.0,)] * 5]), point_step=4, is_dense=7),
}

# Inputs the fuzzer found a fault with, written out readably.
FINDINGS = {
    # No point at all: PCL takes the address of element 0 of the empty point vector.
    "empty-cloud-null-reference": encode(XYZ, b"", raw=(1, 0, 12, 0)),
    # y lies before x, and x and z sit 8 bytes apart as in the point: PCL merges the
    # x..z copy, which overwrites y with bytes 8..12 (99) instead of its own (2).
    "y-overwritten-by-merged-x-z": encode([("y", FLOAT32, 0), ("x", FLOAT32, 4), ("z", FLOAT32, 12)],
                                          points("<4f", [[(2.0, 1.0, 99.0, 3.0)]]), point_step=16),
    # Rows of zero points need no data, so nothing bounds height: 2^32 - 1 empty rows.
    "zero-width-rows-unbounded": encode(XYZ, b"", raw=(0xFFFFFFFF, 0, 12, 0)),
    # A coordinate beyond the reach beside a NaN one: the point was not finite, so it kept its far x.
    "far-coordinate-beside-nan": encode(XYZ, points("<3f", [[(1.7e38, NAN, 0), (1, 2, 3)]]), point_step=12),
    # Field names come from the data too: the reason a message is refused printed them raw.
    "field-name-control-characters": encode(XYZ + [("\x1b[2J\r", FLOAT32, 12)], points("<3f", [[(1, 2, 3)] * 2]),
                                            point_step=12),
}


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(corpus, exist_ok=True)
    for prefix, inputs in (("seed-", SEEDS), ("finding-", FINDINGS)):
        for name, data in inputs.items():
            with open(os.path.join(corpus, prefix + name), "wb") as out:
                out.write(data)
    print(f"wrote {len(SEEDS)} seeds and {len(FINDINGS)} findings to {corpus}", file=sys.stderr)


if __name__ == "__main__":
    main()
