#!/usr/bin/env python3
"""Soak of the fixed-transform phase: how many pairs a second the node handles, and whether its
resident memory stays flat, over many pairs at full rate. A measurement, not a test: it asserts
nothing and prints its figures.

    /usr/bin/python3 scripts/soak.py [--pairs 10000] [--points 130000] [--rate 0] [--watch]

It starts a private master on a free loopback port, the node (OSTREL_NODE, or the one in
$OSTREL_BUILD_DIR or build-release/) with cheap NDT settings, gets it through the 100 registered pairs
with small clouds, then feeds full-size pairs from test/cloud_feeder.py: as fast as the feeder
sends with --rate 0, else at that rate. --watch subscribes to /points_calibrated, as rviz would,
so that the node also serialises what it publishes. Stops all it started.
"""
import argparse
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test"))
sys.path.insert(0, os.path.join(ROOT, "python"))
import rosharness  # noqa: E402
from ostrel_tools import AVERAGED_AT, Report  # noqa: E402

CHEAP_NDT = ["_ndt_iterations:=5", "_voxel_size:=0.5", "_ndt_resolution:=2.0"]
GUESS = ["_x:=1.2", "_y:=-0.4", "_z:=0.3", "_roll:=0.02", "_pitch:=-0.03", "_yaw:=0.2"]
PARENT_TOPIC, CHILD_TOPIC = "/soak/parent", "/soak/child"


def find_node():
    if os.environ.get("OSTREL_NODE"):
        return os.environ["OSTREL_NODE"]
    build = os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build-release"))
    return os.path.join(build, "devel", "lib", "ostrel", "ostrel_node")


class Progress:
    """The node's newest report count, read from its stdout file as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.report = Report()

    def __call__(self):
        with open(self.path, "rb") as out:
            out.seek(self.offset)
            chunk = out.read().decode("utf-8", "replace")
            self.offset = out.tell()
        return self.report.feed(chunk).count()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=10000, help="pairs to measure in the fixed phase")
    parser.add_argument("--points", type=int, default=130000, help="about this many points per parent cloud")
    parser.add_argument("--rate", type=float, default=0.0, help="pairs per second fed; 0: as fast as the feeder sends")
    parser.add_argument("--warm-up", type=int, default=200, help="fixed-phase pairs before the first sample")
    parser.add_argument("--watch", action="store_true", help="subscribe to /points_calibrated")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    rosharness.NODE = find_node()
    if not os.access(rosharness.NODE, os.X_OK):
        sys.exit("soak: no node at %s (build first, or set OSTREL_NODE)" % rosharness.NODE)
    master = rosharness.Master()
    node = feeder = None
    try:
        node = rosharness.Node(master, ["_points_parent_src:=" + PARENT_TOPIC,
                                        "_points_child_src:=" + CHILD_TOPIC] + GUESS + CHEAP_NDT)
        node.wait_ready()
        if args.watch:
            rospy = rosharness.start_rospy(master, "ostrel_soak")
            from sensor_msgs.msg import PointCloud2
            received = []
            rospy.Subscriber("/points_calibrated", PointCloud2, lambda msg: received.append(msg.width),
                             queue_size=2, buff_size=2 ** 26)
        progress = Progress(node.stdout_file.name)

        feeder = rosharness.FeederProcess(master.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC,
                                          "--rate", 20, "--points", 3000)
        feeder.wait_publishing()
        rosharness.wait_for(lambda: progress() > AVERAGED_AT, 600, "the fixed phase")
        feeder.stop()

        feeder = rosharness.FeederProcess(master.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC,
                                          "--rate", args.rate, "--points", args.points)
        feeder.wait_publishing(120)
        entered = progress()
        rosharness.wait_for(lambda: progress() >= entered + args.warm_up, 600, "the warm-up pairs")

        pid = node.proc.pid
        start_count, start_time, start_cpu = progress(), time.monotonic(), cpu_seconds(pid)
        start_rss = rosharness.vm_rss_kib(pid)
        samples = [(0, start_rss)]
        print("soak: fixed phase, %d points a cloud, feeder rate %s; measuring %d pairs from pair %d, VmRSS %d KiB"
              % (args.points, args.rate or "full", args.pairs, start_count, start_rss), flush=True)
        next_sample = 1000
        while progress() < start_count + args.pairs:
            if node.proc.poll() is not None:
                sys.exit("soak: the node exited with %s\n%s" % (node.proc.returncode, node.stderr()[-2000:]))
            done = progress() - start_count
            if done >= next_sample:
                samples.append((done, rosharness.vm_rss_kib(pid)))
                print("soak: %6d pairs, %6.1f pairs/s, VmRSS %d KiB"
                      % (done, done / (time.monotonic() - start_time), samples[-1][1]), flush=True)
                next_sample += 1000
            time.sleep(0.2)
        elapsed = time.monotonic() - start_time
        handled = progress() - start_count
        end_rss = rosharness.vm_rss_kib(pid)
        cpu = cpu_seconds(pid) - start_cpu
        samples.append((handled, end_rss))
        feeder.stop()
        rss = [kib for _, kib in samples]
        figures = {
            "points": args.points, "feeder_rate": args.rate, "watched": args.watch,
            "pairs": handled, "seconds": round(elapsed, 1), "pairs_per_second": round(handled / elapsed, 2),
            "node_cpu_ms_per_pair": round(1000 * cpu / handled, 1), "feeder_sent": feeder.sent(),
            "rss_start_kib": start_rss, "rss_end_kib": end_rss, "rss_min_kib": min(rss), "rss_max_kib": max(rss),
            "node_alive": node.proc.poll() is None,
        }
        if args.watch:
            figures["merged_clouds_received"] = len(received)
        print("soak: %(pairs)d pairs in %(seconds)s s = %(pairs_per_second)s pairs/s, node CPU "
              "%(node_cpu_ms_per_pair)s ms a pair; VmRSS start %(rss_start_kib)d KiB, end %(rss_end_kib)d KiB "
              "(min %(rss_min_kib)d, max %(rss_max_kib)d); feeder sent %(feeder_sent)d pairs in all" % figures)
        if args.json:
            with open(args.json, "w") as out:
                json.dump(figures, out, indent=1)
    finally:
        if feeder:
            feeder.stop()
        if node:
            node.stop()
        master.stop()


if __name__ == "__main__":
    main()
