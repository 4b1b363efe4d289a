"""Accuracy on realistic data: two simulated LiDARs with different beam layouts and a known mounting."""
import subprocess

import numpy as np

from rosharness import (SIMULATOR, report_matrix, report_pose, rotation, rotation_angle_deg, split_report,
                        transform_matrix, wait_for)

TRUTH = dict(x=1.5, y=0.6, z=-0.2, roll=-0.04, pitch=0.06, yaw=-0.35)
# About 0.3 m and 3 degrees off in every direction.
GUESS = dict(x=1.3, y=0.4, z=-0.05, roll=-0.01, pitch=0.03, yaw=-0.30)


def params(values):
    return ["_%s:=%r" % item for item in values.items()]


def test_averaged_transform_matches_the_mounting(master, start_node):
    assert SIMULATOR, "OSTREL_SIMULATOR must name the simulator executable"
    node = start_node("_points_parent_src:=/lidar_parent/points", "_points_child_src:=/lidar_child/points",
                      *params(GUESS))
    simulator = subprocess.Popen([SIMULATOR, "_seed:=7"] + params(TRUTH), env=master.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: 100 in split_report(node.stdout()) and len(split_report(node.stdout())[100]) >= 10,
                 600, "the averaged transform")
    finally:
        simulator.terminate()
        simulator.wait(20)
    report = split_report(node.stdout())[100]
    mean = report_matrix(report)
    truth = transform_matrix(**TRUTH)

    translation_error = np.linalg.norm(mean[:3, 3] - truth[:3, 3])
    rotation_error = rotation_angle_deg(truth, mean)
    assert translation_error < 0.02, translation_error
    assert rotation_error < 0.2, rotation_error

    # The command, read as tf reads it (x y z yaw pitch roll), gives the same transform.
    x, y, z, yaw, pitch, roll = report_pose(report)
    assert report[2].split()[9:] == ["/lidar_parent", "/lidar_child", "10"]
    assert np.allclose([x, y, z], mean[:3, 3], atol=1e-5)
    assert np.allclose(rotation(roll, pitch, yaw), mean[:3, :3], atol=2e-4)
