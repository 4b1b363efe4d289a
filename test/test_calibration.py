"""The calibration as a user sees it: pairs in, report on stdout, merged clouds out."""
import re

import numpy as np

from rosharness import (apply, cloud_points, log_lines, make_cloud_msg, report_matrix, rotation_angle_deg,
                        split_report, structured_scene, transform_matrix, wait_for)

TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)          # x y z roll pitch yaw, child -> parent
GUESS = (1.0, -0.3, 0.25, 0.01, -0.02, 0.16)


def guess_args(guess=GUESS):
    names = ("x", "y", "z", "roll", "pitch", "yaw")
    return ["_%s:=%r" % (name, value) for name, value in zip(names, guess)]


class Scene:
    """The same structured scene seen from the parent and from the child mounted at TRUTH."""

    def __init__(self, seed=0):
        self.rng = np.random.default_rng(seed)
        self.points = structured_scene(seed)
        self.to_child = np.linalg.inv(transform_matrix(*TRUTH))

    def parent(self):
        return self.points + self.rng.normal(0, 0.005, self.points.shape)

    def child(self):
        keep = self.rng.random(len(self.points)) < 0.7
        return apply(self.to_child, self.points[keep]) + self.rng.normal(0, 0.005, (keep.sum(), 3))


def test_schedule_average_and_report(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene()
    pairs = 103
    sent = []
    for count in range(pairs):
        parent, child = scene.parent(), scene.child()
        stamp = 100.0 + 0.1 * count
        feeder.send(make_cloud_msg(parent, "lidar_top", stamp), make_cloud_msg(child, "lidar_rear", stamp))
        sent.append((len(parent), len(child)))

    report = split_report(node.stdout())
    assert sorted(report) == list(range(pairs))

    for count in range(100):
        lines = report[count]
        assert len(lines) == 12, lines
        assert lines[0] == str(count)
        assert re.fullmatch(r"Normal Distributions Transform converged:[01] score: \S+ prob:\S+", lines[1])
        assert lines[2] == "transformation from lidar_rear to lidar_top"
        assert lines[3] == "This transformation can be replicated using:"
        assert lines[4].startswith("rosrun tf static_transform_publisher ")
        assert lines[4].endswith(" /lidar_top /lidar_rear 10")
        assert lines[5] == "Corresponding transformation matrix:"
        assert lines[6] == "" and lines[11] == ""
    for count in range(100, pairs):
        assert len(report[count]) == 10
        assert report[count][1] == "This transformation can be replicated using:"
        assert report[count][1:] == report[100][1:]

    estimates = np.array([report_matrix(report[count]) for count in range(51, 100)])
    mean = report_matrix(report[100])
    assert np.allclose(mean, estimates.mean(axis=0), atol=2e-5)
    assert list(mean[3]) == [0, 0, 0, 1]

    error = np.linalg.inv(transform_matrix(*TRUTH)) @ mean
    assert np.linalg.norm(error[:3, 3]) < 0.02
    assert rotation_angle_deg(np.eye(4), error) < 0.2

    outputs = feeder.received
    assert len(outputs) == pairs
    for msg, (parent_size, child_size) in zip(outputs, sent):
        assert msg.width == parent_size + child_size and msg.height == 1
        assert msg.header.frame_id == "lidar_top"


def test_published_cloud_layout_and_content(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene(seed=1)
    parent = scene.parent()
    child = scene.child()
    # An organized child whose missing returns are NaN although the driver claims a dense cloud.
    child[::7] = np.nan
    child = child[: (len(child) // 8) * 8]
    child_msg = make_cloud_msg(child, "", 50.000200999, layout="xyzi16", is_dense=True,
                               organized=(8, len(child) // 8))
    parent_msg = make_cloud_msg(parent, "/lidar_top", 50.000123456, intensity=np.full(len(parent), 7.5))
    # Stamps a little apart: the synchroniser releases the pair when the next one arrives.
    feeder.send(parent_msg, child_msg, expect_output=False)
    feeder.send(make_cloud_msg(parent, "/lidar_top", 50.1), make_cloud_msg(scene.child(), "", 50.1),
                expect_output=False)
    wait_for(lambda: len(feeder.received) == 2, 60, "both merged clouds")
    msg = feeder.received[0]

    assert [(f.name, f.offset, f.datatype, f.count) for f in msg.fields] == [
        ("x", 0, 7, 1), ("y", 4, 7, 1), ("z", 8, 7, 1), ("intensity", 16, 7, 1)]
    total = len(child) + len(parent)
    assert (msg.height, msg.width, msg.point_step, msg.row_step) == (1, total, 32, 32 * total)
    assert len(msg.data) == 32 * total and msg.is_bigendian is False
    assert msg.is_dense is False
    assert msg.header.frame_id == "/lidar_top"
    assert (msg.header.stamp.secs, msg.header.stamp.nsecs) == (50, 200000)   # later stamp, whole microseconds

    report = split_report(node.stdout())[0]
    # A child without a frame name is reported under the name it is given, said once.
    assert report[2] == "transformation from lidar_child to /lidar_top"
    assert report[4].endswith(" //lidar_top /lidar_child 10")
    assert log_lines(node.stderr(), "WARN") == [
        "[ostrel] child cloud frame '' is empty, which tf2 and a terminal do not take: calling it 'lidar_child'"]
    xyz, intensity = cloud_points(msg)
    estimate = report_matrix(report)
    moved = apply(estimate, child)
    finite = np.isfinite(child).all(axis=1)
    assert np.isnan(xyz[: len(child)][~finite]).all()
    assert np.allclose(xyz[: len(child)][finite], moved[finite], atol=2e-4)
    assert np.array_equal(intensity[: len(child)], np.arange(len(child), dtype=np.float32) % 255)
    assert np.array_equal(xyz[len(child):], parent.astype(np.float32))
    assert (intensity[len(child):] == 7.5).all()


def spoil(msg, how):
    if how == "short data":
        msg.data = msg.data[:-1]
    elif how == "row_step below width":
        msg.row_step -= msg.point_step
    elif how == "field past point_step":
        msg.fields[3].offset = msg.point_step - 2
    elif how == "no x":
        msg.fields = msg.fields[1:]
    elif how == "z as double":
        msg.fields[2].datatype = 8
    return msg


BAD_PAIRS = [
    # (which cloud, what is wrong, the reason the WARN line gives)
    ("parent", "empty", "is empty"),
    ("child", "empty", "is empty"),
    ("child", "all NaN", "has no finite points"),
    ("parent", "short data", "is malformed: data holds"),
    ("child", "row_step below width", "is malformed: row_step"),
    ("parent", "field past point_step", "is malformed: field 'intensity' ends at byte"),
    ("child", "no x", "is malformed: field 'x' is missing or not FLOAT32 with count 1"),
    ("parent", "z as double", "is malformed: field 'z' is missing or not FLOAT32 with count 1"),
]


def bad_pair(scene, which, how, stamp):
    parent, child = scene.parent(), scene.child()
    if how == "empty":
        parent, child = (parent[:0], child) if which == "parent" else (parent, child[:0])
    if how == "all NaN":
        child = np.full_like(child, np.nan)
    parent_msg = make_cloud_msg(parent, "lidar_top", stamp)
    child_msg = make_cloud_msg(child, "lidar_rear", stamp)
    spoil(parent_msg if which == "parent" else child_msg, how)
    return parent_msg, child_msg


def test_bad_pairs_are_skipped_and_calibration_completes(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene(seed=2)
    stamp = 200.0
    good = 0
    bad_at = {5 + 9 * i: case for i, case in enumerate(BAD_PAIRS)}
    # A malformed pair after the mean is formed is dropped too; an empty one is applied like any other.
    fixed_phase = [("child", "no x", "is malformed: field 'x'"), ("parent", "short data", "is malformed: data")]
    expected_warnings = []
    while good < 103:
        stamp += 0.1
        case = bad_at.pop(good, None) if good < 100 else (fixed_phase.pop(0) if fixed_phase and good > 100 else None)
        if case:
            which, how, reason = case
            frame = "lidar_top" if which == "parent" else "lidar_rear"
            expected_warnings.append("[ostrel] Skipping pair: %s cloud (frame '%s') %s" % (which, frame, reason))
            feeder.send(*bad_pair(scene, which, how, stamp), expect_output=False)
            wait_for(lambda: len(log_lines(node.stderr(), "WARN")) == len(expected_warnings), 30, "the WARN line")
            continue
        if good == 102:  # empty clouds need no registration once the mean is applied
            parent_msg = make_cloud_msg(scene.parent(), "lidar_top", stamp)
            feeder.send(parent_msg, make_cloud_msg(np.zeros((0, 3)), "lidar_rear", stamp))
        else:
            feeder.send(make_cloud_msg(scene.parent(), "lidar_top", stamp),
                        make_cloud_msg(scene.child(), "lidar_rear", stamp))
        good += 1

    warnings = log_lines(node.stderr(), "WARN")
    assert len(warnings) == len(expected_warnings)
    for line, expected in zip(warnings, expected_warnings):
        assert line.startswith(expected), (line, expected)
    report = split_report(node.stdout())
    assert sorted(report) == list(range(103))
    assert len(feeder.received) == 103
    assert node.proc.poll() is None
    mean = report_matrix(report[100])
    estimates = np.array([report_matrix(report[count]) for count in range(51, 100)])
    assert np.allclose(mean, estimates.mean(axis=0), atol=2e-5)
