#!/usr/bin/env python3
"""Large clouds between the two DDS vendors of ROS 2, with the node's shipped Cyclone DDS configuration
and the Fast DDS profile of docs/ros2.md: how many arrive and how late, in each direction, beside
Cyclone DDS to itself, measured in one run. Needs root: the traffic stays in a loopback-only network
namespace of its own.
    benchmark/ros2_transport.py [BUILD_DIR] [--clouds N] [--points N] [--rate HZ]"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def run_direction(netns, publisher, subscriber, env):
    def start(args):
        return subprocess.Popen(["ip", "netns", "exec", netns] + [str(a) for a in args], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env, universal_newlines=True)
    received = start(subscriber)
    sent = start(publisher)
    sent_out, _ = sent.communicate(timeout=600)
    received_out, _ = received.communicate(timeout=120)
    stamps = [json.loads(line) for line in sent_out.splitlines() if line.startswith("{")][-1]["stamps"]
    clouds = [json.loads(line) for line in received_out.splitlines() if '"stamp_ns"' in line]
    latencies = sorted((c["received_ns"] - c["stamp_ns"]) / 1e6 for c in clouds)
    return len(stamps), len(clouds), latencies


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.environ.get("OSTREL_BUILD_DIR",
                                                                   os.path.join(REPO, "build-release")))
    parser.add_argument("--clouds", type=int, default=110)
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--rate", type=float, default=10.0)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("ros2_transport: needs root for its network namespace; skipped", file=sys.stderr)
        return 0
    binaries = os.path.join(args.build, "devel", "lib", "ostrel")
    peer, probe = os.path.join(binaries, "ostrel_ros2_peer"), os.path.join(binaries, "ostrel_cyclone_probe")
    topic, n, points, rate = "/bench/cloud", args.clouds, args.points, args.rate
    directions = [
        ("Cyclone DDS -> Cyclone DDS", [probe, "publish", topic, points, rate, n], [probe, "clouds", topic, n, 120]),
        ("Fast DDS -> Cyclone DDS", [peer, "publish", topic, "-", "-%d" % points, "-", rate, n],
         [probe, "clouds", topic, n, 120]),
        ("Cyclone DDS -> Fast DDS", [probe, "publish", topic, points, rate, n],
         [peer, "clouds", topic, n, 120, "best_effort"]),
    ]
    env = dict(os.environ, FASTRTPS_DEFAULT_PROFILES_FILE=os.path.join(REPO, "config", "fastdds_large_clouds.xml"))
    env.pop("CYCLONEDDS_URI", None)
    netns = "ostrel_bench_%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", netns], check=True)
    try:
        subprocess.run(["ip", "-n", netns, "link", "set", "lo", "up"], check=True)
        rows = [(name,) + run_direction(netns, publisher, subscriber, env) for name, publisher, subscriber in directions]
    finally:
        subprocess.run(["ip", "netns", "del", netns], check=False)
    with open("/proc/sys/net/core/rmem_max") as limit:
        rmem_max = int(limit.read())
    print("### ROS 2 transport: %d clouds of %d points (%.1f MB) at %g Hz, best effort, net.core.rmem_max %d KiB\n"
          % (n, points, points * 32 / 1e6, rate, rmem_max // 1024))
    print("| direction | arrived | latency median (ms) | p95 (ms) | max (ms) | median beside Cyclone to itself |")
    print("|---|---|---|---|---|---|")
    floor = statistics.median(rows[0][3]) if rows[0][3] else float("nan")
    for name, sent, arrived, latencies in rows:
        if not latencies:
            print("| %s | 0 of %d | - | - | - | - |" % (name, sent))
            continue
        median = statistics.median(latencies)
        p95 = latencies[min(len(latencies) - 1, int(0.95 * len(latencies)))]
        print("| %s | %d of %d | %.1f | %.1f | %.1f | %.2f |" % (name, arrived, sent, median, p95, latencies[-1],
                                                              median / floor))
    return 0


if __name__ == "__main__":
    sys.exit(main())
