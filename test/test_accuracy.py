"""Accuracy on realistic data: two simulated LiDARs with different beam layouts and a known mounting,
and the node's own verdict on where it ended."""
import subprocess

import numpy as np
import pytest

from rosharness import (NODE, SIMULATOR, log_lines, log_messages, report_matrix, report_pose, rotation,
                        rotation_angle_deg, split_report, transform_matrix, wait_for)

TRUTH = dict(x=1.5, y=0.6, z=-0.2, roll=-0.04, pitch=0.06, yaw=-0.35)
# About 0.3 m and 3 degrees off in every direction.
GUESS = dict(x=1.3, y=0.4, z=-0.05, roll=-0.01, pitch=0.03, yaw=-0.30)
# Instrumented, a search and a whole schedule take minutes; what they find is the Release build's to check.
SANITIZED = "libasan" in subprocess.run(["ldd", NODE], capture_output=True, text=True).stdout
ZERO = dict(x=0.0, y=0.0, z=0.0, roll=0.0, pitch=0.0, yaw=0.0)
# Mounted upside down and facing backwards, half a metre behind the parent.
FLIPPED = dict(x=-0.5, y=0.3, z=-0.3, roll=3.1, pitch=0.1, yaw=2.8)


def params(values):
    return ["_%s:=%r" % item for item in values.items()]


def calibrate(master, start_node, truth, guess, *args):
    assert SIMULATOR, "OSTREL_SIMULATOR must name the simulator executable"
    node = start_node("_points_parent_src:=/lidar_parent/points", "_points_child_src:=/lidar_child/points",
                      *(params(guess) + list(args)))
    simulator = subprocess.Popen([SIMULATOR, "_seed:=7"] + params(truth), env=master.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "Calibration complete" in node.stdout() + node.stderr(), 600, "the averaged transform")
    finally:
        simulator.terminate()
        simulator.wait(20)
    return node


def errors(node, truth):
    mean = report_matrix(split_report(node.stdout())[100])
    return np.linalg.norm(mean[:3, 3] - transform_matrix(**truth)[:3, 3]), \
        rotation_angle_deg(transform_matrix(**truth), mean)


def test_averaged_transform_matches_the_mounting(master, start_node):
    node = calibrate(master, start_node, TRUTH, GUESS)
    report = split_report(node.stdout())[100]
    mean = report_matrix(report)
    translation_error, rotation_error = errors(node, TRUTH)
    assert translation_error < 0.02, translation_error
    assert rotation_error < 0.2, rotation_error
    assert "[ostrel] Calibration complete: PASS" in log_messages(node.stdout())

    # The command, read as tf reads it (x y z yaw pitch roll), gives the same transform.
    x, y, z, yaw, pitch, roll = report_pose(report)
    assert report[2].split()[9:] == ["/lidar_parent", "/lidar_child", "10"]
    assert np.allclose([x, y, z], mean[:3, 3], atol=1e-5)
    assert np.allclose(rotation(roll, pitch, yaw), mean[:3, :3], atol=2e-4)


@pytest.mark.skipif(SANITIZED, reason="a verdict on whole calibrations, checked in the Release build")
@pytest.mark.parametrize("truth, guess, args, verdict", [
    # A guess 90 degrees off in yaw settles in a wrong place that agrees with itself: it must say so.
    (TRUTH, dict(GUESS, yaw=GUESS["yaw"] + 1.5708), [], "FAIL"),
    # No guess at all, for a mounting no registration finds from the identity.
    (FLIPPED, ZERO, ["_auto_guess:=true"], "PASS"),
], ids=["90 deg off", "upside down, no guess"])
def test_verdict_where_the_user_looks(master, start_node, truth, guess, args, verdict):
    node = calibrate(master, start_node, truth, guess, *args)
    translation_error, rotation_error = errors(node, truth)
    complete = log_messages(node.stdout()) + log_lines(node.stderr(), "WARN")
    assert "[ostrel] Calibration complete: " + verdict in complete
    if verdict == "PASS":
        assert translation_error < 0.02 and rotation_error < 0.2, (translation_error, rotation_error)
        found = [line for line in log_messages(node.stdout()) if line.startswith("[ostrel] Mounting search: found")]
        assert len(found) == 1, node.stdout()[-2000:]
    else:
        assert translation_error > 0.1 or rotation_error > 5, (translation_error, rotation_error)
