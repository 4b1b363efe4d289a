#!/usr/bin/python3
"""Writes a long MCAP recording of one simulated pair over and over, for the recording part of run.sh:
uncompressed chunks with their CRC, as rosbag2 writes them by default, the clouds as CDR.
    write_mcap.py PARENT.pcd CHILD.pcd OUT.mcap PAIRS
Its own small writer: the tests check the reader against the reference writers."""
import struct
import sys
import zlib

PARENT_TOPIC, CHILD_TOPIC = "/bench/parent/points", "/bench/child/points"
CHUNK_BYTES = 4 * 1024 * 1024


def pcd_points(path):
    """The binary x y z intensity points of a PCD file as ostrel_sim_pair writes it, and their count."""
    with open(path, "rb") as pcd:
        header = {}
        while True:
            words = pcd.readline().decode().split()
            if words:
                header[words[0]] = words[1:]
            if words and words[0] == "DATA":
                break
        assert header["FIELDS"] == ["x", "y", "z", "intensity"] and header["DATA"] == ["binary"], path
        data = pcd.read()
    return data, len(data) // 16


def text(value):
    encoded = value.encode()
    return struct.pack("<I", len(encoded)) + encoded


def cdr_text(value, at):
    """A CDR string (its length counts the NUL) aligned at `at` bytes into the payload."""
    pad = b"\0" * ((4 - at % 4) % 4)
    return pad + struct.pack("<I", len(value) + 1) + value.encode() + b"\0"


def cloud_message(points, count, frame, sec, nanosec):
    body = struct.pack("<iI", sec, nanosec) + cdr_text(frame, 8)
    body += b"\0" * ((4 - len(body) % 4) % 4) + struct.pack("<III", 1, count, 4)
    for index, name in enumerate(("x", "y", "z", "intensity")):
        body += cdr_text(name, len(body))
        body += b"\0" * ((4 - len(body) % 4) % 4) + struct.pack("<IBxxxI", 4 * index, 7, 1)
    body += b"\0" + b"\0" * ((4 - (len(body) + 1) % 4) % 4) + struct.pack("<III", 16, 16 * count, len(points))
    return b"\0\x01\0\0" + body + points + b"\x01"


def record(opcode, content):
    return struct.pack("<BQ", opcode, len(content)) + content


def main():
    parent, child, out_path, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    clouds = {PARENT_TOPIC: pcd_points(parent) + ("lidar_parent", 1),
              CHILD_TOPIC: pcd_points(child) + ("lidar_child", 2)}
    with open(out_path, "wb") as out:
        out.write(b"\x89MCAP0\r\n" + record(0x01, text("ros2") + text("ostrel benchmark")))
        out.write(record(0x03, struct.pack("<H", 1) + text("sensor_msgs/msg/PointCloud2") + text("ros2msg") +
                         struct.pack("<I", 0)))
        for topic, (_, _, _, channel) in clouds.items():
            out.write(record(0x04, struct.pack("<HH", channel, 1) + text(topic) + text("cdr") + struct.pack("<I", 0)))
        chunk, sequence = [], 0
        for pair in range(pairs):
            for topic, (points, count, frame, channel) in clouds.items():
                stamp = 1000 * 10**9 + pair * 10**8
                data = cloud_message(points, count, frame, stamp // 10**9, stamp % 10**9)
                chunk.append(record(0x05, struct.pack("<HIQQ", channel, sequence, stamp, stamp) + data))
                sequence += 1
            if sum(len(r) for r in chunk) >= CHUNK_BYTES or pair == pairs - 1:
                records = b"".join(chunk)
                out.write(record(0x06, struct.pack("<QQQI", 0, 0, len(records), zlib.crc32(records)) + text("") +
                                 struct.pack("<Q", len(records)) + records))
                chunk = []
        out.write(record(0x0F, struct.pack("<I", 0)) + record(0x02, struct.pack("<QQI", 0, 0, 0)) + b"\x89MCAP0\r\n")


if __name__ == "__main__":
    main()
