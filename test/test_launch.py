"""launch/ostrel.launch as a user runs it: every parameter the README lists is an arg, and each
arg reaches the node."""
import os
import re
import signal
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree

from rosharness import log_messages, wait_for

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
