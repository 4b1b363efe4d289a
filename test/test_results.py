"""What the user gets beyond the report: the spread of the mean, the saved result, the live transform, the plot."""
import ast
import os
import re
import shlex
import subprocess
import tempfile
from xml.etree import ElementTree

import numpy as np
import pytest
import yaml

from rosharness import (PYTHON, Feeder, cloud_points, log_lines, log_messages, make_cloud_msg,
                        quaternion_rotation, report_matrix, split_report, transform_matrix, wait_for)
from rosharness import CHILD_TOPIC, NODE, PARENT_TOPIC
from test_calibration import Scene, guess_args

PLOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "plot_report.py")


def calibrate(rospy, start_node, *args, pairs=102, frames=("lidar_top", "lidar_rear"), merged=None):
    """Feeds `pairs` pairs; `merged`, when given, gets each pair's child points and the merged cloud it came back as."""
    node = start_node("_points_parent_src:=" + PARENT_TOPIC, "_points_child_src:=" + CHILD_TOPIC,
                      *(guess_args() + list(args)))
    feeder = Feeder(rospy, PARENT_TOPIC, CHILD_TOPIC)
    feeder.wait_connected()
    scene = Scene(seed=3)
    for count in range(pairs):
        stamp = 300.0 + 0.1 * count
        child = scene.child()
        output = feeder.send(make_cloud_msg(scene.parent(), frames[0], stamp), make_cloud_msg(child, frames[1], stamp))
        if merged is not None:
            merged.append((child, output))
    feeder.close()
    return node


def moved_by(matrix, points):
    return points @ np.asarray(matrix)[:3, :3].T + np.asarray(matrix)[:3, 3]


def completion_pose(lines):
    """The transform of a completion block's ROS 1 command line, to its 9 digits."""
    ros1 = shlex.split(next(line for line in lines if line.startswith("[ostrel]   ROS 1: ")).split(": ", 1)[1])
    x, y, z, qx, qy, qz, qw = (float(v) for v in ros1[3:10])
    matrix = np.eye(4)
    matrix[:3, :3] = quaternion_rotation(qx, qy, qz, qw)
    matrix[:3, 3] = (x, y, z)
    return matrix


def test_spread_saved_result_and_live_transform(rospy, start_node):
    from tf2_msgs.msg import TFMessage
    transforms = []
    tf_static = rospy.Subscriber("/tf_static", TFMessage, lambda msg: transforms.extend(msg.transforms))
    result_path = os.path.join(tempfile.mkdtemp(prefix="ostrel-result-"), "calibration.yaml")
    merged = []
    node = calibrate(rospy, start_node, "_result_file:=" + result_path, "_publish_tf:=true", merged=merged)

    log = log_messages(node.stdout())
    assert log[8:10] == ["[ostrel] result_file: " + result_path, "[ostrel] publish_tf: true"]
    report = split_report(node.stdout())
    estimates = np.array([report_matrix(report[count]) for count in range(51, 100)])
    spread = [line for line in log if line.startswith("[ostrel] Averaged")]
    assert len(spread) == 1
    numbers = re.fullmatch(r"\[ostrel\] Averaged 49 estimates: spread x (\S+) cm, y (\S+) cm, z (\S+) cm, "
                           r"rotation (\S+) deg; (\d+) of 49 converged; mean fitness score (\S+)", spread[0])
    assert numbers, spread[0]
    assert np.allclose([float(v) for v in numbers.groups()[:3]], 100 * estimates[:, :3, 3].std(axis=0), atol=0.01)
    assert log_lines(node.stderr(), "WARN") == []      # the synthetic scene agrees with itself
    # Once, after the mean's report: the verdict, the pose and where the result went.
    complete = log.index("[ostrel] Calibration complete: PASS")
    assert log.index(spread[0]) < complete
    assert log[complete + 1].startswith("[ostrel]   x ")
    assert "[ostrel]   result: written to " + result_path in log[complete:]

    with open(result_path) as saved:
        result = yaml.safe_load(saved)
    mean = report_matrix(report[100])
    assert (result["parent_frame"], result["child_frame"]) == ("lidar_top", "lidar_rear")
    # The final answer is the mean refined, and the file keeps the mean as the report gave it.
    final = np.array(result["matrix"])
    assert np.allclose([result["x"], result["y"], result["z"]], final[:3, 3], atol=1e-5)
    assert np.allclose(result["mean"]["matrix"], mean, atol=1e-5)
    assert np.linalg.norm(final[:3, 3] - mean[:3, 3]) < 0.05
    assert result["refinement"]["converged"] is True
    assert all(0 < result["uncertainty"][axis] < 5 for axis in ("x_cm", "y_cm", "z_cm"))
    assert all(0 < result["uncertainty"][axis] < 0.5 for axis in ("roll_deg", "pitch_deg", "yaw_deg"))
    assert result["spread"]["estimates"] == 49 and result["spread"]["trustworthy"] is True
    quaternion = [result["quaternion"][k] for k in "xyzw"]
    assert abs(np.linalg.norm(quaternion) - 1) < 1e-6
    assert re.fullmatch(r'<node pkg="ostrel" type="static_transform_publisher" name="lidar_rear_static_tf" '
                        r'args="(\S+ ){7}lidar_top lidar_rear"/>', result["launch"])
    # The same transform for ROS 1, ROS 2 and a robot description.
    numbers = [result["x"], result["y"], result["z"]] + quaternion
    ros1 = shlex.split(result["ros1_command"])
    assert ros1[:3] == ["rosrun", "ostrel", "static_transform_publisher"] and ros1[10:] == ["lidar_top", "lidar_rear"]
    assert np.allclose([float(v) for v in ros1[3:10]], numbers, atol=1e-7)
    ros2 = shlex.split(result["ros2_command"])
    assert ros2[:4] == ["ros2", "run", "tf2_ros", "static_transform_publisher"]
    assert ros2[4::2] == ["--x", "--y", "--z", "--qx", "--qy", "--qz", "--qw", "--frame-id", "--child-frame-id"]
    assert np.allclose([float(v) for v in ros2[5:18:2]], numbers, atol=1e-7)
    assert ros2[19::2] == ["lidar_top", "lidar_rear"]
    launch = ElementTree.fromstring(result["ros2_launch"])
    assert (launch.tag, launch.get("pkg"), launch.get("exec")) == ("node", "tf2_ros", "static_transform_publisher")
    assert shlex.split(launch.get("args")) == ros2[4:]
    # The Python launch entry is one call a launch file takes as it is, with the command's arguments.
    entry = ast.parse(result["ros2_launch_py"], mode="eval").body
    assert ast.unparse(entry.func) == "launch_ros.actions.Node" and not entry.args
    assert {k.arg: ast.literal_eval(k.value) for k in entry.keywords} == {
        "package": "tf2_ros", "executable": "static_transform_publisher", "name": "lidar_rear_static_tf",
        "arguments": ros2[4:]}
    # Foxy and Galactic: the positional form, the same numbers and frames.
    positional = shlex.split(result["ros2_positional_command"])
    assert positional[:4] == ros2[:4] and positional[11:] == ["lidar_top", "lidar_rear"]
    assert np.allclose([float(v) for v in positional[4:11]], numbers, atol=1e-7)
    joint = ElementTree.fromstring(result["urdf_joint"])
    assert (joint.get("type"), joint.find("parent").get("link"), joint.find("child").get("link")) == (
        "fixed", "lidar_top", "lidar_rear")
    origin = joint.find("origin")
    xyz, rpy = ([float(v) for v in origin.get(key).split()] for key in ("xyz", "rpy"))
    assert np.allclose(transform_matrix(*xyz, *rpy), final, atol=1e-5)

    # One answer from the completion block on: the live transform, the merged cloud and the node's last
    # words carry the file's final answer; the report's pair 100 and 101 stay the mean.
    wait_for(lambda: transforms, 10, "the static transform")
    latest = transforms[-1]
    assert (latest.header.frame_id, latest.child_frame_id) == ("lidar_top", "lidar_rear")
    moved, turned = latest.transform.translation, latest.transform.rotation
    live = np.eye(4)
    live[:3, :3] = quaternion_rotation(turned.x, turned.y, turned.z, turned.w)
    live[:3, 3] = (moved.x, moved.y, moved.z)
    assert np.allclose(live, final, atol=1e-6)
    tf_static.unregister()
    assert np.allclose(report_matrix(report[101]), mean, atol=1e-6)
    refined_apart = np.abs(moved_by(final, merged[100][0]) - moved_by(mean, merged[100][0])).max()
    assert refined_apart > 4e-4  # the mean would miss by more than the tolerance below
    for count in (99, 100, 101):
        child, output = merged[count]
        applied = final if count >= 100 else report_matrix(report[99])
        assert np.abs(cloud_points(output)[0][:len(child)] - moved_by(applied, child)).max() < 5e-5, count

    report_path = result_path + ".log"
    with open(report_path, "w") as saved:
        saved.write(node.stdout())
    picture = result_path + ".png"
    # As a user runs it, by its own name: of pairs 0-101 it draws 0-99 and the mean (100).
    plotted = subprocess.run([PLOT, report_path, picture], check=True, capture_output=True, text=True)
    assert plotted.stdout.startswith("plot_report: 101 pairs plotted to %s" % picture), plotted.stdout
    with open(picture, "rb") as png:
        assert png.read(8) == b"\x89PNG\r\n\x1a\n"

    assert node.interrupt() == 0
    log = log_messages(node.stdout())
    assert log[-1] == "[ostrel] END"
    last_block = len(log) - 1 - log[::-1].index("[ostrel] Calibration complete: PASS")
    assert last_block > log.index("[ostrel] Calibration complete: PASS")
    block = log[last_block:-2]
    assert log[complete:complete + len(block)] == block and block[-1].startswith("[ostrel]   result: ")
    assert log[-2] == ("[ostrel] The per-pair report above shows the mean before refinement; the answer is this "
                       "block's pose, which the result file, the live transform and the merged cloud carry.")
    assert np.allclose(completion_pose(log[last_block:]), final, atol=1e-6)


def test_unwritable_result_file_is_one_error_and_calibration_goes_on(rospy, start_node):
    missing = os.path.join(tempfile.mkdtemp(prefix="ostrel-result-"), "no such dir", "calibration.yaml")
    node = calibrate(rospy, start_node, "_result_file:=" + missing)
    errors = log_lines(node.stderr(), "ERROR")
    assert errors == ["[ostrel] Could not write result_file %s: No such file or directory" % missing]
    assert sorted(split_report(node.stdout())) == list(range(102))
    assert node.proc.poll() is None


@pytest.mark.skipif("libasan" in subprocess.run(["ldd", NODE], capture_output=True, text=True).stdout,
                    reason="a whole calibration for checks of text and files, which instrumentation adds nothing to")
def test_device_as_result_file_and_frames_tf2_would_refuse(rospy, start_node):
    """The rename replaced /dev/null with a plain file; frames from the data put escapes on the terminal."""
    before = os.stat("/dev/null")
    node = calibrate(rospy, start_node, "_result_file:=/dev/null", frames=("", "rear\x1b[2J"))
    after = os.stat("/dev/null")
    assert (after.st_mode, after.st_rdev, after.st_ino) == (before.st_mode, before.st_rdev, before.st_ino)
    assert log_lines(node.stderr(), "ERROR") == [
        "[ostrel] Could not write result_file /dev/null: it exists and is not a regular file (a device, FIFO, "
        "directory or socket); left as it is"]
    assert log_lines(node.stderr(), "WARN") == [
        "[ostrel] parent cloud frame '' is empty, which tf2 and a terminal do not take: calling it 'lidar_parent'",
        "[ostrel] child cloud frame 'rear\\x1b[2J' holds control characters, which tf2 and a terminal do not take: "
        "calling it 'rear_[2J'"]
    report = split_report(node.stdout())
    assert sorted(report) == list(range(102)) and node.proc.poll() is None
    assert report[99][2] == "transformation from rear_[2J to lidar_parent"
    assert report[99][4].endswith(" /lidar_parent '/rear_[2J' 10")
    assert "\x1b[2J" not in node.stdout() + node.stderr()
