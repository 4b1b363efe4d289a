"""Start-up, wiring and shutdown of the node, run as a user runs it."""
import re
import xmlrpc.client

import pytest

from rosharness import log_lines, log_messages, wait_for

DEFAULT_LOG = [
    "[ostrel] points_parent_src: points_raw",
    "[ostrel] points_child_src: points_raw",
    "[ostrel] voxel_size: 0.10",
    "[ostrel] ndt_epsilon: 0.01",
    "[ostrel] ndt_step_size: 0.10",
    "[ostrel] ndt_resolution: 1.00",
    "[ostrel] ndt_iterations: 400",
    "[ostrel] Initialization Transform x: 0.00 y: 0.00 z: 0.00 roll: 0.00 pitch: 0.00 yaw: 0.00",
    "[ostrel] Subscribing to... points_raw",
    "[ostrel] Subscribing to... points_raw",
    "[ostrel] Publishing PointCloud to... /points_calibrated",
    "[ostrel] Ready. Waiting for data...",
]
ONE_TOPIC_WARNING = ("[ostrel] points_parent_src and points_child_src both resolve to /points_raw: every cloud "
                     "would be paired with itself, and that cannot be calibrated. Set them to the two LiDARs' "
                     "topics (rosrun: _points_parent_src:=... _points_child_src:=...; roslaunch: "
                     "points_parent_src:=... points_child_src:=...).")
STOPPED_WARNING = ("[ostrel] stopped before the first pair: no averaged result (the mean is formed at pair 100, "
                   "which takes 101 pairs)")
END_LINE = re.compile(r"^\x1b\[0m\[ INFO\] \[\d+\.\d+\]: \[ostrel\] END\x1b\[0m$")


def request_shutdown(master, node_name):
    uri = master.api.lookupNode("/test", node_name)[2]
    xmlrpc.client.ServerProxy(uri).shutdown("/test", "test asks the node to stop")


@pytest.mark.parametrize("stop", ["sigint", "shutdown request"])
def test_default_start_wiring_and_stop(master, start_node, stop):
    node = start_node()
    assert log_messages(node.stdout()) == DEFAULT_LOG
    # The defaults listen to one topic for both LiDARs: kept, but said.
    assert log_lines(node.stderr(), "WARN") == [ONE_TOPIC_WARNING]

    state = master.system_state()
    assert ["/points_calibrated", ["/ostrel"]] in state[0]
    assert ["/points_raw", ["/ostrel"]] in state[1]
    types = master.topic_types()
    assert types["/points_raw"] == types["/points_calibrated"] == "sensor_msgs/PointCloud2"

    if stop == "sigint":
        assert node.interrupt() == 0
    else:
        request_shutdown(master, "/ostrel")
        assert node.wait_exit() == 0
    lines = node.stdout().splitlines()
    assert END_LINE.match(lines[-1]), lines[-1]
    assert log_messages(node.stdout()) == DEFAULT_LOG + ["[ostrel] END"]
    # roscpp's own lines about a shutdown request come between.
    warnings = log_lines(node.stderr(), "WARN")
    assert warnings[0] == ONE_TOPIC_WARNING and warnings[-1] == STOPPED_WARNING
    assert not any(re.fullmatch(r"\d+", line) for line in lines), "no report without data"


def test_end_line_reaches_a_pipe_without_line_buffering(start_node):
    node = start_node(env={"ROSCONSOLE_STDOUT_LINE_BUFFERED": "0"}, ready=False)
    wait_for(lambda: node.master.system_state()[1], 20, "the subscriptions")
    assert node.interrupt() == 0
    assert log_messages(node.stdout())[-2:] == ["[ostrel] Ready. Waiting for data...", "[ostrel] END"]


def test_parameters_from_server_and_command_line(master, start_node):
    master.set_param("/ostrel/voxel_size", 0.25)
    master.set_param("/ostrel/points_parent_src", "/front/points")
    master.set_param("/ostrel/ndt_iterations", "many")       # wrong type: default, said out loud
    master.set_param("/ostrel/ndt_epsilon", 0.0001)           # shown as 0.00, used in full
    node = start_node("_ndt_resolution:=2.5", "_x:=1.5", "_yaw:=-0.3", "_ndt_step_size:=1",
                      "_points_child_src:=rear/points", "_z:=abc", "_roll:=3,14", "_pitch:=90",
                      "_ndt_threads:=3")
    log = log_messages(node.stdout())
    assert log[:9] == [
        "[ostrel] points_parent_src: /front/points",
        "[ostrel] points_child_src: rear/points",
        "[ostrel] voxel_size: 0.25",
        "[ostrel] ndt_epsilon: 0.00",
        "[ostrel] ndt_step_size: 1.00",
        "[ostrel] ndt_resolution: 2.50",
        "[ostrel] ndt_iterations: 400",
        "[ostrel] Initialization Transform x: 1.50 y: 0.00 z: 0.00 roll: 0.00 pitch: 90.00 yaw: -0.30",
        "[ostrel] ndt_threads: 3",
    ]
    assert log_lines(node.stderr(), "WARN") == [
        "[ostrel] Parameter ndt_iterations is set to 'many' (text), which is not a whole number: "
        "using the default 400 instead",
        "[ostrel] Parameter z is set to 'abc' (text), which is not a number: using the default 0 instead",
        "[ostrel] Parameter roll is set to '3,14' (text), which is not a number: using the default 0 instead",
        "[ostrel] Parameter pitch is 90, more than a full turn: angles are in radians (90 deg is 1.5708 rad)",
    ]
    subscribed = {topic for topic, _ in master.system_state()[1]}
    assert {"/front/points", "/rear/points"} <= subscribed


def test_every_parameter_of_the_wrong_type_is_said(master, start_node):
    node = start_node("_ndt_threads:=abc", "_max_sensor_distance:=far", "_auto_guess:=7", "_guess_tolerance_m:=far",
                      "_accumulate_frames:=AUTO")
    assert log_lines(node.stderr(), "WARN")[:5] == [
        "[ostrel] Parameter ndt_threads is set to 'abc' (text), which is not a whole number: "
        "using the default 1 instead",
        "[ostrel] Parameter auto_guess is set to 7 (integer), which is not a bool: using the default 0 instead",
        "[ostrel] Parameter max_sensor_distance is set to 'far' (text), which is not a number: "
        "using the default 5 instead",
        "[ostrel] Parameter guess_tolerance_m is set to 'far' (text), which is not a number: "
        "using the default 0.5 instead",
        "[ostrel] Parameter accumulate_frames is set to 'AUTO' (text), which is not a whole number of frames nor "
        "auto: using the default 1 instead",
    ]
    assert node.interrupt() == 0


def test_node_name_and_namespace_from_command_line(master, start_node):
    node = start_node("__name:=calib", "__ns:=/robot", "_points_child_src:=/lidar_rear")
    state = master.system_state()
    assert ["/points_calibrated", ["/robot/calib"]] in state[0]
    assert ["/robot/points_raw", ["/robot/calib"]] in state[1]
    assert ["/lidar_rear", ["/robot/calib"]] in state[1]
    log = log_messages(node.stdout())
    assert all(line.startswith("[ostrel] ") for line in log)
    assert "[ostrel] Subscribing to... points_raw" in log
    assert master.api.getParam("/test", "/robot/calib/points_child_src")[2] == "/lidar_rear"
    assert node.interrupt() == 0
    assert log_messages(node.stdout())[-1] == "[ostrel] END"


@pytest.mark.parametrize("args, severity, message", [
    (["_voxel_size:=0"], "ERROR", "[ostrel] Invalid parameter voxel_size: 0 (must be a finite number above 0)"),
    (["_voxel_size:=-0.1"], "ERROR", "[ostrel] Invalid parameter voxel_size: -0.1 (must be a finite number above 0)"),
    (["_ndt_resolution:=0"], "ERROR", "[ostrel] Invalid parameter ndt_resolution: 0 (must be a finite number above 0)"),
    (["_ndt_step_size:=nan"], "ERROR", "[ostrel] Invalid parameter ndt_step_size: nan (must be a finite number above 0)"),
    (["_ndt_epsilon:=inf"], "ERROR", "[ostrel] Invalid parameter ndt_epsilon: inf (must be a finite number)"),
    (["_yaw:=-inf"], "ERROR", "[ostrel] Invalid parameter yaw: -inf (must be a finite number)"),
    (["_x:=1e300"], "ERROR", "[ostrel] Invalid parameter x: 1e+300 (must be between -1000 and 1000 m)"),
    (["_ndt_epsilon:=0"], "ERROR", "[ostrel] Invalid parameter ndt_epsilon: 0 (must be between 1e-12 and 1 m^2)"),
    (["_ndt_threads:=-2"], "ERROR", "[ostrel] Invalid parameter ndt_threads: -2 (must be 0 for all cores, or more)"),
    (["_accumulate_frames:=0"], "ERROR", "[ostrel] Invalid parameter accumulate_frames: 0 (must be auto or 1 to 50)"),
    (["_accumulate_frames:=51"], "ERROR", "[ostrel] Invalid parameter accumulate_frames: 51 (must be auto or 1 to 50)"),
    (["_guess_tolerance_m:=0"], "ERROR", "[ostrel] Invalid parameter guess_tolerance_m: 0 (must be a finite number "
                                         "above 0)"),
    (["_guess_tolerance_deg:=181"], "ERROR", "[ostrel] Invalid parameter guess_tolerance_deg: 181 (must be between 0 "
                                             "and 180 deg)"),
    (["__name:=1calib"], "FATAL", "[ostrel] Character [1] is not valid as the first character in Graph Resource "
                                  "Name [1calib].  Valid characters are a-z, A-Z, / and in some cases ~."),
    (["_points_child_src:=bad topic"], "ERROR", "[ostrel] Invalid parameter points_child_src: 'bad topic' (not a "
                                                "ROS topic name: Character [ ] at element [3] is not valid in Graph "
                                                "Resource Name [bad topic].  Valid characters are a-z, A-Z, "
                                                "0-9, / and _.)"),
    # An empty topic subscribed to nothing and waited without a word.
    (["_points_parent_src:="], "ERROR", "[ostrel] Invalid parameter points_parent_src: '' (must name a cloud topic)"),
    # roscpp reads a whole number beyond 32 bits as a double, and cast it to -2147483648.
    (["_ndt_iterations:=4294967297"], "ERROR", "[ostrel] Invalid parameter ndt_iterations: 4294967297 (must be a "
                                               "whole number between -2147483648 and 2147483647)"),
    (["_ndt_threads:=-1e12"], "ERROR", "[ostrel] Invalid parameter ndt_threads: -1000000000000 (must be a whole "
                                       "number between -2147483648 and 2147483647)"),
])
def test_refused_start_up(master, start_node, args, severity, message):
    node = start_node(*args, ready=False)
    assert node.wait_exit() == 1
    assert log_lines(node.stderr(), severity) == [message]
    if severity == "ERROR":  # refused before any topic is touched
        assert "Subscribing to..." not in node.stdout()
        assert not any(topic == "/points_raw" for topic, _ in master.system_state()[1])


def test_private_topic_names_are_the_node_own(master, start_node):
    """~points is the node's private name, as rostopic and rospy read it; NodeHandle would have thrown."""
    node = start_node("_points_parent_src:=~parent", "_points_child_src:=~child")
    subscribed = wait_for(lambda: sorted(topic for topic, _ in master.system_state()[1] if topic.startswith("/ostrel/"))
                          or None, 30, "the node's subscriptions")
    assert subscribed == ["/ostrel/child", "/ostrel/parent"]
    assert log_lines(node.stderr(), "FATAL") == [] and log_lines(node.stderr(), "ERROR") == []
