"""launch/ostrel.launch as a user runs it: every parameter the README lists is an arg, and each
arg reaches the node."""
import os
import re
import signal
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

from rosharness import CHILD_TOPIC, PARENT_TOPIC, Feeder, log_messages, make_cloud_msg, wait_for
from test_calibration import Scene, guess_args

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCH = os.path.join(ROOT, "launch", "ostrel.launch")
SETUP = os.path.join(os.environ.get("OSTREL_DEVEL", ""), "setup.bash")
NODE_NAME = "launched_ostrel"

# launch arg, value given, parameter value the node then has, start-up line it logs (None: none to check)
ARGS = [
    ("points_parent_src", "/rig/front/points", "/rig/front/points", "[ostrel] points_parent_src: /rig/front/points"),
    ("voxel_size", "0.25", 0.25, "[ostrel] voxel_size: 0.25"),
    ("ndt_iterations", "17", 17, "[ostrel] ndt_iterations: 17"),
    ("yaw", "0.5", 0.5, None),
    ("result_file", os.path.join(tempfile.gettempdir(), "ostrel-launch-result.yaml"),
     os.path.join(tempfile.gettempdir(), "ostrel-launch-result.yaml"),
     "[ostrel] result_file: " + os.path.join(tempfile.gettempdir(), "ostrel-launch-result.yaml")),
    ("publish_tf", "true", True, "[ostrel] publish_tf: true"),
    ("ndt_threads", "2", 2, "[ostrel] ndt_threads: 2"),
    ("auto_guess", "true", True,
     "[ostrel] auto_guess: true (the first pair is searched for the mounting; the guess is a fallback)"),
    ("max_sensor_distance", "3.5", 3.5, "[ostrel] max_sensor_distance: 3.50"),
    ("time_offset_ms", "12.5", 12.5, "[ostrel] time_offset_ms: 12.50"),
]


def readme_parameters():
    """The node parameters the README names: the rows of its parameter table and the optional ones it lists."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    table = text.split("### Parameters", 1)[1].split("\n#", 1)[0]
    names = set()
    for row in re.findall(r"^\| (`[^|]+`) \|", table, re.M):
        names.update(re.findall(r"`(\w+)`", row))
    names.update(re.findall(r"^- `(\w+)` \(default", text, re.M))
    return names


def launch_args():
    return {arg.get("name") for arg in ElementTree.parse(LAUNCH).getroot().iter("arg")}


def test_every_parameter_the_readme_lists_is_a_launch_arg():
    listed = readme_parameters()
    assert {"points_parent_src", "yaw", "result_file", "publish_tf"} <= listed
    assert listed - launch_args() == set()


def test_launch_args_reach_the_node(master):
    command = ["roslaunch", "ostrel", "ostrel.launch", "node_name:=" + NODE_NAME] + \
              ["%s:=%s" % (name, value) for name, value, _, _ in ARGS]
    with tempfile.TemporaryFile() as out:
        launch = subprocess.Popen(["bash", "-c", 'source "$0" && exec "$@"', SETUP] + command, env=master.env,
                                  stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

        def output():
            out.seek(0)
            return out.read().decode("utf-8", "replace")

        try:
            wait_for(lambda: "Ready. Waiting for data..." in output() or launch.poll() is not None, 60,
                     "the launched node's ready line")
            assert launch.poll() is None, output()
            for name, _, value, _ in ARGS:
                assert master.get_param("/%s/%s" % (NODE_NAME, name)) == value, name
            logged = log_messages(output())
            for name, _, _, line in ARGS:
                assert line is None or line in logged, (name, logged)
        finally:
            if launch.poll() is None:
                launch.send_signal(signal.SIGINT)
            launch.wait(30)


def dumped_parameters(*args):
    dump = subprocess.run(["bash", "-c", 'source "$0" && exec "$@"', SETUP, "roslaunch", "--dump-params", "ostrel",
                           "ostrel.launch", "node_name:=" + NODE_NAME, *args], capture_output=True, text=True,
                          timeout=60)
    assert dump.returncode == 0, dump.stderr
    return dump.stdout


def test_time_offset_ms_reaches_the_node_only_when_it_is_given():
    """Left unset, the node measures the offset from a drive that shows it; given, even as 0, it is used as it is."""
    assert "/%s/time_offset_ms" % NODE_NAME not in dumped_parameters()
    assert "/%s/time_offset_ms: 0.0" % NODE_NAME in dumped_parameters("time_offset_ms:=0")


class Launch:
    """One roslaunch of the package's launch files against the test's master, its output kept."""

    def __init__(self, master, *command):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["bash", "-c", 'source "$0" && exec "$@"', SETUP, "roslaunch"] + list(command),
                                     env=master.env, stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(30)


def running_nodes(master):
    publishers, subscribers, services = master.system_state()
    return {node for _, nodes in publishers + subscribers + services for node in nodes}


def test_rig_launch_twice_beside_the_permanent_publishers(master, tmp_path):
    """The result files' launch lines (CHILD_static_tf) and the calibration nodes never share a name."""
    permanent = tmp_path / "rig_tf.launch"
    permanent.write_text("<launch>\n" + "".join(
        '  <node pkg="ostrel" type="static_transform_publisher" name="%s_static_tf" args="0 0 0 0 0 0 1 top %s"/>\n'
        % (child, child) for child in ("left", "right")) + "</launch>\n")
    publishers = Launch(master, str(permanent))
    try:
        wait_for(lambda: {"/left_static_tf", "/right_static_tf"} <= running_nodes(master), 60, "the publishers")
        for _ in range(2):
            rig = Launch(master, "ostrel", "rig.launch", "points_parent_src:=/top/points", "child_1:=/left/points",
                         "child_1_name:=left", "child_2:=/right/points", "child_2_name:=right")
            try:
                wait_for(lambda: rig.output().count("Ready. Waiting for data...") == 2 or rig.proc.poll() is not None,
                         60, "both calibration nodes")
                assert {"/ostrel_calibrate_left", "/ostrel_calibrate_right"} <= running_nodes(master), rig.output()
                logged = log_messages(rig.output())
                for child in ("left", "right"):
                    assert "[ostrel %s] Publishing PointCloud to... /points_calibrated/%s" % (child, child) in logged
                assert all(line.startswith(("[ostrel left] ", "[ostrel right] ")) for line in logged), logged
            finally:
                rig.stop()
            assert {"/left_static_tf", "/right_static_tf"} <= running_nodes(master)
        assert publishers.proc.poll() is None, publishers.output()
    finally:
        publishers.stop()


def test_shutdown_when_done_ends_the_launch_without_a_death(master, rospy):
    launch = Launch(master, "ostrel", "ostrel.launch", "points_parent_src:=" + PARENT_TOPIC,
                    "points_child_src:=" + CHILD_TOPIC, "shutdown_when_done:=true",
                    *[arg.lstrip("_") for arg in guess_args()])
    try:
        wait_for(lambda: "Ready. Waiting for data..." in launch.output() or launch.proc.poll() is not None, 60,
                 "the launched node's ready line")
        feeder = Feeder(rospy, PARENT_TOPIC, CHILD_TOPIC)
        feeder.wait_connected()
        scene = Scene(seed=3)
        for count in range(101):
            stamp = 600.0 + 0.1 * count
            feeder.send(make_cloud_msg(scene.parent(), "lidar_top", stamp),
                        make_cloud_msg(scene.child(), "lidar_rear", stamp), expect_output=count < 100)
        feeder.close()
        assert launch.proc.wait(60) == 0
    finally:
        launch.stop()
    output = launch.output()
    assert "has died" not in output and "REQUIRED" not in output, output
    assert "[ostrel-1] process has finished cleanly" in output
    logged = log_messages(output)
    assert logged[-1] == "[ostrel] END"
    assert logged[-2].startswith("[ostrel] The per-pair report above shows the mean before refinement")
    assert logged.count("[ostrel] Calibration complete: PASS") == 2
