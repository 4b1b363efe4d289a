#!/usr/bin/python3
"""Writes the seed inputs of the PCD, bag and ROS 2 reader fuzzers into corpus-pcd/, corpus-bag/ and corpus-ros2/.

Each seed is a small file of a kind users have, or a known way of getting one
wrong: every PCD encoding, headers that claim more than the file holds, and
bags plain, compressed, cut short and without the expected topics; MCAP
files of every chunk compression, big-endian CDR, cut short, and an sqlite3
recording, written by the tests' recording writer (run install_deps.sh first).
"""

import io
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "test"))

POINTS = [(1.0 * i, -2.0 + 0.5 * i, 0.25 * i, 10.0 * i) for i in range(8)]


def pcd_header(data, count=len(POINTS), fields="x y z intensity", size="4 4 4 4", kind="F F F F",
               width=None, height=1):
    width = count if width is None else width
    return ("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\n"
            "WIDTH %d\nHEIGHT %d\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA %s\n"
            % (fields, size, kind, " ".join("1" * len(fields.split())), width, height, width * height, data)).encode()


def binary_points(points=POINTS):
    return b"".join(struct.pack("<4f", *p) for p in points)


def lzf_literals(data):
    """LZF data made of literal runs only (control byte = run length - 1), which any LZF decoder reads."""
    return b"".join(bytes([len(data[i:i + 32]) - 1]) + data[i:i + 32] for i in range(0, len(data), 32))


def compressed_points(points=POINTS):
    # PCD stores compressed points field by field.
    by_field = b"".join(struct.pack("<%df" % len(points), *[p[f] for p in points]) for f in range(4))
    packed = lzf_literals(by_field)
    return struct.pack("<II", len(packed), len(by_field)) + packed


def pcd_seeds():
    ascii_body = "".join("%g %g %g %g\n" % p for p in POINTS).encode()
    return {
        "seed-ascii": pcd_header("ascii") + ascii_body,
        "seed-binary": pcd_header("binary") + binary_points(),
        "seed-binary-compressed": pcd_header("binary_compressed") + compressed_points(),
        "seed-organized-2x4": pcd_header("binary", width=4, height=2) + binary_points(),
        "seed-xyz-double": pcd_header("binary", fields="x y z", size="8 8 8", kind="F F F")
        + b"".join(struct.pack("<3d", *p[:3]) for p in POINTS),
        "seed-no-points": pcd_header("binary", count=0),
        "seed-binary-truncated": pcd_header("binary") + binary_points()[:-7],
        "seed-ascii-short-rows": pcd_header("ascii") + b"1 2\n3\n",
        "seed-claims-huge": pcd_header("binary", count=4000000000) + binary_points(),
        "seed-compressed-sizes-lie": pcd_header("binary_compressed") + struct.pack("<II", 1 << 30, 128) + b"\0" * 16,
        "seed-no-data-line": pcd_header("binary").replace(b"DATA binary\n", b""),
        # Finite values a float cannot move or square, as some drivers emit for no return.
        "seed-binary-huge-finite": pcd_header("binary") + binary_points(
            [(3.4e38, 0, 0, 1), (0, -3.4e38, 1e30, 2)] + POINTS[2:]),
        "seed-many-comment-lines": b"".join(b"# comment %d\n" % i for i in range(100)) + pcd_header("binary")
        + binary_points(),
        "seed-header-without-line-ends": b"# " + b"x" * 5000,
        # 1 GiB of points claimed by a few bytes: refused before anything is decompressed.
        "seed-compressed-claims-67m-points": pcd_header("binary_compressed", count=67108864)
        + struct.pack("<II", 64, 1 << 30) + b"\0" * 64,
    }


def bag_seeds(folder):
    import rosbag
    from std_msgs.msg import String
    from rosharness import make_cloud_msg
    seeds = {}

    class OtherDefinition:
        """sensor_msgs/PointCloud2 by name, but recorded from another definition of it."""
        _type = "sensor_msgs/PointCloud2"
        _md5sum = "0" * 32
        _full_text = "another definition"

    def bag(name, pairs, compression="none", parent="/parent", child="/child", extra=False, child_frame="rear",
            child_points=POINTS[:5], mixed=False, child_point_step=None, other_definition=False,
            reversed_stamps=False):
        path = os.path.join(folder, name)
        with rosbag.Bag(path, "w", compression=compression) as out:
            for i in range(pairs):
                stamp = 10.0 + 0.1 * (pairs - i if reversed_stamps else i)
                out.write(parent, make_cloud_msg([p[:3] for p in POINTS], "top", stamp))
                cloud = make_cloud_msg([p[:3] for p in child_points], child_frame, stamp + 0.01, layout="xyz")
                if child_point_step is not None:
                    cloud.point_step = child_point_step
                if other_definition:
                    buffer = io.BytesIO()
                    cloud.serialize(buffer)
                    out.write(child, (cloud._type, buffer.getvalue(), OtherDefinition._md5sum, None, OtherDefinition),
                              raw=True, t=cloud.header.stamp)
                else:
                    out.write(child, cloud)
                if extra:
                    out.write("/status", String(data="pair %d" % i))
                if mixed:
                    out.write(child, String(data="not a cloud"))
        with open(path, "rb") as written:
            return written.read()

    seeds["seed-bag-three-pairs"] = bag("plain.bag", 3, extra=True)
    seeds["seed-bag-bz2"] = bag("bz2.bag", 3, compression="bz2")
    seeds["seed-bag-one-topic"] = bag("one.bag", 2, parent="/parent", child="/parent")
    seeds["seed-bag-other-topics"] = bag("other.bag", 2, parent="/left", child="/right")
    seeds["seed-bag-frame-control-characters"] = bag("names.bag", 2, child_frame="rear\x1b[31m\r\n\x00\"'\\")
    seeds["seed-bag-huge-finite"] = bag("huge.bag", 2, child_points=[(3.4e38, 0, 0, 1), (0, 0, -1e30, 1)] + POINTS[:3])
    seeds["seed-bag-mixed-types-on-a-topic"] = bag("mixed.bag", 2, mixed=True)
    seeds["seed-bag-point-step-zero"] = bag("step.bag", 2, child_point_step=0)
    seeds["seed-bag-other-definition"] = bag("md5.bag", 2, other_definition=True)
    seeds["seed-bag-reversed-stamps"] = bag("reversed.bag", 4, reversed_stamps=True)
    seeds["seed-bag-truncated"] = seeds["seed-bag-three-pairs"][:-300]
    seeds["seed-bag-header-only"] = seeds["seed-bag-three-pairs"][:4200]
    return seeds


def ros2_seeds(folder):
    import pathlib
    import numpy as np
    import sqlite3
    from test_ros2_recordings import CLOUD, DB3_TAMPERING, messages, write_db3, write_recording
    folder = pathlib.Path(folder)
    clouds = {}
    for side, points in (("parent", POINTS), ("child", POINTS[:5])):
        raw = folder / (side + ".raw")
        raw.write_bytes(np.asarray(points, dtype="<f4").tobytes())
        clouds[side] = (points, str(raw))
    types = {"/parent": CLOUD, "/child": CLOUD, "/rig/status": "std_msgs/msg/String"}
    three = messages(3, 0, "/parent", "/child")

    def mcap(name, listed=three, kinds=types, **options):
        with open(write_recording(folder, name, listed, clouds, kinds, chunk_size=600, **options), "rb") as written:
            return written.read()

    seeds = {
        "seed-mcap-plain": mcap("plain.mcap", compression="none"),
        "seed-mcap-zstd": mcap("zstd.mcap", compression="zstd"),
        "seed-mcap-lz4": mcap("lz4.mcap", compression="lz4"),
        "seed-mcap-big-endian": mcap("be.mcap", compression="none", big_endian=True),
        "seed-mcap-other-topics": mcap("other.mcap", messages(2, 0, "/left", "/right"), compression="none",
                                       kinds={"/left": CLOUD, "/right": CLOUD, "/rig/status": "std_msgs/msg/String"}),
    }
    seeds["seed-mcap-truncated"] = seeds["seed-mcap-zstd"][:len(seeds["seed-mcap-zstd"]) // 2]
    # Valid, and read as any other: messages grouped by topic, a topic on two channels, LZ4 frames one after another.
    seeds["seed-mcap-parents-first"] = mcap("grouped.mcap", sorted(three, key=lambda m: m[0] != "/parent"),
                                            compression="none")
    seeds["seed-mcap-two-channels-a-topic"] = mcap("channels.mcap", compression="none", channels_per_topic=2)
    seeds["seed-mcap-lz4-two-frames"] = mcap("frames.mcap", compression="lz4", lz4_frames=2)
    with open(write_db3(folder, "rig.db3", three, clouds, types), "rb") as written:
        seeds["seed-db3"] = written.read()
    # Views and computed columns run the file's own SQL: refused unread.
    for name, script in DB3_TAMPERING.items():
        path = write_db3(folder, name + ".db3", three, clouds, types)
        database = sqlite3.connect(path)
        database.executescript(script)
        database.close()
        with open(path, "rb") as written:
            seeds["seed-db3-" + name.replace("_", "-")] = written.read()
    return seeds


def main():
    import tempfile
    for folder, seeds in (("corpus-pcd", pcd_seeds()), ("corpus-bag", bag_seeds(tempfile.mkdtemp())),
                          ("corpus-ros2", ros2_seeds(tempfile.mkdtemp()))):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, content in seeds.items():
            with open(os.path.join(HERE, folder, name), "wb") as seed:
                seed.write(content)
        print("%s: %d seeds" % (folder, len(seeds)))


if __name__ == "__main__":
    main()
