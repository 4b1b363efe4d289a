#!/usr/bin/env python3
"""Large clouds between the two DDS vendors of ROS 2, with the node's shipped Cyclone DDS configuration
and the Fast DDS profile of docs/ros2.md: how many arrive and how late, in each direction, beside
Cyclone DDS to itself, measured in one run; then how long the node takes to end after Ctrl-C, idle
and while 200k-point clouds register, beside the stop's grace. Needs root: the traffic stays in a
loopback-only network namespace of its own.
    benchmark/ros2_transport.py [BUILD_DIR] [--clouds N] [--points N] [--rate HZ]"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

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


STOP_GRACE_S = 1.5  # how long a stop waits for the registration in progress (kStopGrace)


def stop_time(netns, node_args, driver_args, env, ready, delay=0.0):
    """Seconds from SIGINT to the node's exit, sent `delay` s after `ready` held for a line of its output."""
    def start(args, **streams):
        return subprocess.Popen(["ip", "netns", "exec", netns] + [str(a) for a in args], env=env,
                                universal_newlines=True, **streams)
    with open(os.devnull, "w") as quiet:
        node = start(node_args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        driver = start(driver_args, stdout=quiet, stderr=quiet) if driver_args else None
        try:
            for line in node.stdout:
                if ready(line):
                    break
            time.sleep(delay)
            interrupted = time.monotonic()
            node.send_signal(2)
            node.communicate(timeout=60)
            return time.monotonic() - interrupted, node.returncode
        finally:
            if driver:
                driver.send_signal(2)
                driver.wait(timeout=30)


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
        node = [os.path.join(binaries, "ostrel_ros2_node"), "--ros-args", "-p", "points_parent_src:=/bench/a", "-p",
                "points_child_src:=/bench/b"]
        # The peer's random points fill a 100 m cube; kept whole on one thread, a registration takes seconds.
        registering = node + ["-p", "voxel_size:=0.01", "-p", "ndt_resolution:=3.0", "-p", "ndt_threads:=1",
                              "-p", "x:=0.5"]
        drivers = [peer, "publish", "/bench/a", "/bench/b", "-200000", "-200000", 5, 0]
        stops = [("idle", stop_time(netns, node, None, env, lambda line: "Ready. Waiting for data..." in line))]
        # The next registration starts as a pair's report is written: Ctrl-C at points along it.
        for delay in (0.2, 0.5, 0.8):
            stops.append(("%.1f s after the report of a pair of 200k-point clouds" % delay,
                          stop_time(netns, registering, drivers, env,
                                    lambda line: line.startswith("Normal Distributions Transform"), delay)))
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
    print("\n### ostrel_ros2_node after Ctrl-C\n")
    print("| while | exit status | ended after (s) | beside the stop's grace (%.1f s) |" % STOP_GRACE_S)
    print("|---|---|---|---|")
    for name, (seconds, status) in stops:
        print("| %s | %d | %.2f | %.2f |" % (name, status, seconds, seconds / STOP_GRACE_S))
    return 0


if __name__ == "__main__":
    sys.exit(main())
