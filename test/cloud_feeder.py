"""Publishes parent/child cloud pairs at a steady rate, free-running, as two LiDAR drivers do.

Runs as a process of its own (one rospy node per process), against the master
of its environment, so that a test can kill it, start it again, or point it at
a master of its own:

    /usr/bin/python3 cloud_feeder.py --parent /p --child /c --rate 20 --points 130000 --pairs 0

Stamps are START + k * STEP (both pair members alike), so a second run with the
same START replays the same stamps, as a bag played again does. It prints
"feeder: publishing" once the node's subscriptions are connected and
"feeder: sent N" when done (or every 100 pairs with --progress).
"""
import argparse
import os
import signal
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rosharness  # noqa: E402

TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)          # x y z roll pitch yaw, child -> parent
VARIANTS = 4                                         # distinct noisy pairs, cycled


def spacing_for(points):
    """The scene spacing that gives about `points` points (the ground plane dominates)."""
    spacing = 0.25
    for _ in range(30):
        count = len(rosharness.structured_scene(0, spacing))
        if abs(count - points) < 0.02 * points:
            break
        spacing *= (count / points) ** 0.5
    return spacing


def make_pairs(points, layout, seed=0):
    rng = np.random.default_rng(seed)
    scene = rosharness.structured_scene(seed, spacing_for(points))
    to_child = np.linalg.inv(rosharness.transform_matrix(*TRUTH))
    pairs = []
    for _ in range(VARIANTS):
        parent = scene + rng.normal(0, 0.005, scene.shape)
        keep = rng.random(len(scene)) < 0.7
        child = rosharness.apply(to_child, scene[keep]) + rng.normal(0, 0.005, (keep.sum(), 3))
        pairs.append((rosharness.make_cloud_msg(parent, "lidar_top", 0.0, layout=layout),
                      rosharness.make_cloud_msg(child, "lidar_rear", 0.0, layout=layout)))
    return pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parent", help="parent topic; left out: this feeder sends no parent clouds")
    parser.add_argument("--child", help="child topic; left out: this feeder sends no child clouds")
    parser.add_argument("--rate", type=float, default=10.0, help="pairs per second; 0: as fast as rospy sends")
    parser.add_argument("--points", type=int, default=3000, help="about this many points per parent cloud")
    parser.add_argument("--layout", default="xyzi16")
    parser.add_argument("--pairs", type=int, default=0, help="pairs to send; 0: until stopped")
    parser.add_argument("--start", type=float, default=None,
                        help="first stamp (s), then START + k * STEP; default: the wall clock at each pair")
    parser.add_argument("--step", type=float, default=None, help="stamp increment (s); default: 1/rate")
    parser.add_argument("--progress", action="store_true")
    args = parser.parse_args()

    import rospy
    from sensor_msgs.msg import PointCloud2
    rospy.init_node("cloud_feeder", anonymous=True, disable_signals=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))

    pairs = make_pairs(args.points, args.layout)
    publishers = {}
    for topic in (args.parent, args.child):
        if topic and topic not in publishers:
            publishers[topic] = rospy.Publisher(topic, PointCloud2, queue_size=2)
    while not stop and not all(pub.get_num_connections() for pub in publishers.values()):
        time.sleep(0.05)
    print("feeder: publishing %d points" % pairs[0][0].width, flush=True)

    step = args.step if args.step is not None else (1.0 / args.rate if args.rate > 0 else 0.05)
    period = 1.0 / args.rate if args.rate > 0 else 0.0
    next_time = time.monotonic()
    sent = 0
    while not stop and (args.pairs == 0 or sent < args.pairs):
        parent, child = pairs[sent % VARIANTS]
        stamp = time.time() if args.start is None else args.start + sent * step
        parent.header.stamp = child.header.stamp = rospy.Time.from_sec(stamp)
        if args.parent:
            publishers[args.parent].publish(parent)
        if args.child and args.child != args.parent:   # one topic: one cloud per tick, as one driver sends
            publishers[args.child].publish(child)
        sent += 1
        if args.progress and sent % 100 == 0:
            print("feeder: sent %d" % sent, flush=True)
        if period:
            next_time += period
            delay = next_time - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_time = time.monotonic()   # fell behind: keep the rate, do not burst
    print("feeder: sent %d" % sent, flush=True)
    # Give the last messages time to leave before the connections close.
    time.sleep(0.5)
    rospy.signal_shutdown("done")


if __name__ == "__main__":
    main()
