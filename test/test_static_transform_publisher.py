"""The package's static_transform_publisher as a user runs it: the report's line pasted, both argument
forms, and the arguments it refuses."""
import os
import shlex
import signal
import subprocess

import numpy as np
import pytest

from rosharness import (quaternion_rotation, report_command, report_matrix, rotation, split_report,
                        structured_scene, make_cloud_msg, wait_for)

PUBLISHER = os.environ.get("OSTREL_STATIC_TF", "")

# args, then the transform expected on /tf_static: parent, child, translation, rotation matrix
FORMS = [
    (["0.5", "-0.25", "1.5", "0.3", "-0.1", "0.05", "/base", "/euler_period", "10"],
     "base", "euler_period", (0.5, -0.25, 1.5), rotation(0.05, -0.1, 0.3)),
    (["-1", "2", "0", "3.1", "0.2", "-0.4", "base", "euler"],
     "base", "euler", (-1, 2, 0), rotation(-0.4, 0.2, 3.1)),
    (["0", "0", "0.2", "0", "0", "0.38268343", "0.92387953", "/base", "quaternion_period", "100"],
     "base", "quaternion_period", (0, 0, 0.2), rotation(0, 0, np.pi / 4)),
    (["1", "0", "0", "0", "0", "1", "1", "base", "/quaternion"],
     "base", "quaternion", (1, 0, 0), rotation(0, 0, np.pi / 2)),
]

REFUSED = [
    ["1", "2", "3", "0", "0", "0", "base"],
    ["1", "2", "3", "0", "0", "0", "0", "1", "base", "child", "10", "extra"],
    ["one", "2", "3", "0", "0", "0", "base", "child"],
    ["1", "2", "3", "nan", "0", "0", "base", "child"],
    ["1", "2", "3", "0", "inf", "0", "base", "child", "10"],
    ["1", "2", "3", "0", "0", "0", "base", "child", "ten"],
    ["1", "2", "3", "0", "0", "0", "/base", "base"],
    ["1", "2", "3", "0", "0", "0", "/", "child"],
    ["1", "2", "3", "0", "0", "0", "0", "base", "child"],
]


@pytest.fixture(scope="module")
def tf_static(rospy):
    """Every transform received on /tf_static, by child frame."""
    from tf2_msgs.msg import TFMessage
    received = {}

    def keep(msg):
        for transform in msg.transforms:
            received[transform.child_frame_id] = transform

    subscriber = rospy.Subscriber("/tf_static", TFMessage, keep)
    yield received
    subscriber.unregister()


def run_until_published(command, env, tf_static, child):
    """Starts `command`, waits for its transform of `child`, interrupts it and returns (transform, exit status)."""
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: child in tf_static or proc.poll() is not None, 30, "the transform of " + child)
        assert proc.poll() is None, proc.communicate()
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=20)
    return tf_static[child], proc.returncode, err.decode()


def assert_transform(transform, parent, translation, rotation_matrix):
    assert transform.header.frame_id == parent
    t, q = transform.transform.translation, transform.transform.rotation
    assert np.allclose([t.x, t.y, t.z], translation, atol=1e-6)
    assert np.isclose(q.x ** 2 + q.y ** 2 + q.z ** 2 + q.w ** 2, 1.0)
    assert np.allclose(quaternion_rotation(q.x, q.y, q.z, q.w), rotation_matrix, atol=1e-6)


@pytest.mark.parametrize("args, parent, child, translation, rotation_matrix", FORMS, ids=[f[2] for f in FORMS])
def test_publishes_latched_and_stops_cleanly(master, tf_static, args, parent, child, translation, rotation_matrix):
    transform, status, err = run_until_published([PUBLISHER] + args, master.env, tf_static, child)
    assert status == 0, err
    assert_transform(transform, parent, translation, rotation_matrix)


def test_angles_beyond_a_full_turn_are_published_with_a_warning(master, tf_static):
    # Degrees where radians are meant: roll 90 (the sixth number) is 90 rad, said out loud and still published.
    args = ["0", "0", "0", "0.1", "0", "90", "base", "turned"]
    transform, status, err = run_until_published([PUBLISHER] + args, master.env, tf_static, "turned")
    assert status == 0, err
    assert "Argument roll is 90, more than a full turn: angles are in radians (90 deg is 1.5708 rad)" in err
    assert "Argument yaw" not in err and "Argument pitch" not in err
    assert_transform(transform, "base", (0, 0, 0), rotation(90, 0, 0.1))
    quaternion_args = ["0", "0", "0", "0", "0", "0.38268343", "0.92387953", "base", "quaternion_quiet"]
    _, status, err = run_until_published([PUBLISHER] + quaternion_args, master.env, tf_static, "quaternion_quiet")
    assert status == 0 and "more than a full turn" not in err, err


@pytest.mark.parametrize("args", REFUSED, ids=[" ".join(a) for a in REFUSED])
def test_refuses_bad_arguments_with_usage(args):
    done = subprocess.run([PUBLISHER] + args, capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert "usage: static_transform_publisher x y z yaw pitch roll" in done.stderr


def test_the_reports_line_runs_with_ostrel_in_place_of_tf(master, lockstep, tf_static):
    node, feeder = lockstep("_x:=1.2", "_y:=-0.4", "_z:=0.3", "_yaw:=0.2")
    points = structured_scene(5)
    feeder.send(make_cloud_msg(points, "lidar_top", 10.0), make_cloud_msg(points, "lidar_rear", 10.0))
    report = split_report(node.stdout())[0]
    line = report_command(report)
    words = shlex.split(line)
    assert words[:3] == ["rosrun", "tf", "static_transform_publisher"]
    # rosrun's lookup depends on where the package was built; the arguments and their quoting do not.
    pasted = line.replace("rosrun tf static_transform_publisher", "exec " + shlex.quote(PUBLISHER), 1)
    transform, status, err = run_until_published(["bash", "-c", pasted], master.env, tf_static, "lidar_rear")
    assert status == 0, err
    matrix = report_matrix(report)
    assert_transform(transform, "lidar_top", matrix[:3, 3], matrix[:3, :3])
