"""ostrel_ros2_node on the DDS wire: a Fast DDS peer set up as rmw_fastrtps sets up its endpoints plays
the ROS 2 system (drivers, a late /tf_static listener, a subscriber of /points_calibrated, the graph),
and Cyclone DDS talks to Cyclone DDS. All traffic stays in a loopback-only network namespace that the
module makes and removes, which takes root."""
import json
import os
import re
import shutil
import signal
import subprocess

import numpy as np
import pytest
import yaml

from rosharness import report_count, report_matrix, split_report, transform_matrix, quaternion_rotation, wait_for
from test_calibrate import GUESS, GUESS_NAMES, TRUTH, guess_options, read_pcd, write_pcd

ROS2_NODE = os.environ.get("OSTREL_ROS2_NODE", "")
PEER = os.environ.get("OSTREL_ROS2_PEER", "")
PROBE = os.environ.get("OSTREL_CYCLONE_PROBE", "")
CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_PAIR = os.environ.get("OSTREL_SIM_PAIR", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FASTDDS_PROFILE = os.path.join(SOURCE, "config", "fastdds_large_clouds.xml")
PARENT_TOPIC, CHILD_TOPIC = "/rig/parent/points", "/rig/child/points"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("ip"),
                                reason="needs root and iproute2 for a network namespace of its own")


@pytest.fixture(scope="module")
def netns():
    name = "ostrel_test_%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)


class Run:
    """One program inside the namespace, its output kept in files."""

    def __init__(self, netns, tmp_path, name, args, env=None):
        self.out_path, self.err_path = tmp_path / (name + ".out"), tmp_path / (name + ".err")
        full_env = dict(os.environ, **(env or {}))
        if args and str(args[0]) == PEER and "ASAN_OPTIONS" in full_env:
            # Fast DDS 2.9 deletes its statistics readers through the wrong type when a participant ends;
            # the sanitizer build would fail the peer on the library's fault, not on ours.
            full_env["ASAN_OPTIONS"] += ":new_delete_type_mismatch=0"
        full_env.pop("CYCLONEDDS_URI", None) if not (env and "CYCLONEDDS_URI" in env) else None
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(["ip", "netns", "exec", netns] + [str(a) for a in args], stdout=out,
                                         stderr=err, env=full_env)

    def stdout(self):
        return self.out_path.read_text()

    def stderr(self):
        return self.err_path.read_text()

    def json(self):
        return [json.loads(line) for line in self.stdout().splitlines() if line.startswith("{")]

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def interrupt(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)

    def stop(self):
        self.interrupt()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def start(netns, tmp_path):
    runs = []

    def run(name, *args, env=None):
        runs.append(Run(netns, tmp_path, name, args, env))
        return runs[-1]

    yield run
    for run_ in runs:
        run_.stop()


def node_args(*parameters, args=()):
    return [ROS2_NODE, *args, "--ros-args"] + [a for p in parameters for a in ("-p", p)]


@pytest.fixture(scope="module")
def sim_pcds(tmp_path_factory):
    """The simulator's pair seen from TRUTH, thinned as the command's tests thin it."""
    folder = tmp_path_factory.mktemp("ros2_sim")
    subprocess.run([SIM_PAIR, str(folder)] + [repr(v) for v in TRUTH], check=True, stdout=subprocess.DEVNULL)
    parent, child = read_pcd(folder / "parent.pcd")[::8], read_pcd(folder / "child.pcd")[::4]
    return write_pcd(folder / "parent_small.pcd", parent), write_pcd(folder / "child_small.pcd", child)


def test_a_fast_dds_graph_calibrates_with_it_as_the_command_does(start, sim_pcds, tmp_path):
    parent_pcd, child_pcd = sim_pcds
    result_file = tmp_path / "result.yaml"
    node = start("node", *node_args("points_parent_src:=" + PARENT_TOPIC, "points_child_src:=rig/child/points",
                                    "voxel_size:=0.5", "ndt_threads:=1", "publish_tf:=true",
                                    "result_file:=%s" % result_file,
                                    *["%s:=%r" % (name, value) for name, value in zip(GUESS_NAMES, GUESS)]))
    drivers = start("drivers", PEER, "publish", PARENT_TOPIC, CHILD_TOPIC, parent_pcd, child_pcd, 10, 0)
    graph = start("graph", PEER, "graph", "ostrel", 30)
    assert graph.wait(40) == 0, graph.stdout()
    announced = graph.json()[0]
    assert (announced["namespace"], announced["participant_user_data"]) == ("/", "enclave=/;")
    cloud_type = "sensor_msgs::msg::dds_::PointCloud2_"
    hash_of = {cloud_type: "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5",
               "tf2_msgs::msg::dds_::TFMessage_":
                   "RIHS01_e369d0f05a23ae52508854b66f6aa0437f3449d652e8cbf22d5abe85d020f087"}
    endpoints = {kind: sorted((e["topic"], e["type"]) for e in announced[kind]) for kind in ("readers", "writers")}
    assert endpoints == {"readers": [("rt" + CHILD_TOPIC, cloud_type), ("rt" + PARENT_TOPIC, cloud_type)],
                         "writers": [("rt/points_calibrated", cloud_type),
                                     ("rt/tf_static", "tf2_msgs::msg::dds_::TFMessage_")]}
    assert all(e["user_data"] == "typehash=%s;" % hash_of[e["type"]] for e in announced["readers"] +
               announced["writers"])

    merged = start("merged", PEER, "clouds", "/points_calibrated", 2, 60)
    assert merged.wait(70) == 0, merged.stdout() + merged.stderr()
    parent_points, child_points = len(read_pcd(parent_pcd)), len(read_pcd(child_pcd))
    first = merged.json()[0]
    assert (first["frame"], first["height"], first["point_step"], first["fields"]) == ("lidar_parent", 1, 32, 4)
    assert first["width"] <= parent_points + child_points

    wait_for(lambda: result_file.exists() or node.proc.poll() is not None, 240, "the result file")
    # A listener that joins after the result still gets the transform: transient local, as tf2 asks.
    listener = start("tf", PEER, "tf", 20)
    assert listener.wait(30) == 0, listener.stdout()
    drivers.stop()
    node.interrupt()
    assert node.wait(10) == 0, node.stderr()

    done = subprocess.run([CALIBRATE, *guess_options(), "--voxel-size", "0.5", "--threads", "1", "--result-file",
                           tmp_path / "command.yaml", parent_pcd, child_pcd], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    node_report, command_report = split_report(node.stdout()), split_report(done.stdout)
    assert set(range(101)) <= set(node_report)
    assert np.allclose(report_matrix(node_report[100]), report_matrix(command_report[100]), atol=1e-5)
    assert node_report[100] == command_report[100]
    result, expected = (yaml.safe_load(path.read_text()) for path in (result_file, tmp_path / "command.yaml"))
    assert np.allclose(result["matrix"], expected["matrix"], atol=1e-5)
    assert (result["parent_frame"], result["child_frame"]) == ("lidar_parent", "lidar_child")
    # From the completion block on the live transform is the file's answer, as the ROS 1 node broadcasts it;
    # the report's pair 100 stays the mean, which the file keeps beside it.
    transform = listener.json()[0]["transforms"]
    assert [(t["parent"], t["child"]) for t in transform] == [("lidar_parent", "lidar_child")]
    live = np.eye(4)
    live[:3, :3] = quaternion_rotation(*transform[0]["rotation_xyzw"])
    live[:3, 3] = transform[0]["translation"]
    assert np.allclose(live, result["matrix"], atol=1e-6)
    assert np.allclose(report_matrix(node_report[100]), result["mean"]["matrix"], atol=1e-6)

    log = node.stderr()
    complete = log.index("Calibration complete: PASS")
    assert log.index("  ROS 2: ros2 run tf2_ros static_transform_publisher", complete) < log.index("  ROS 1: ", complete)
    assert "[INFO] " in log and "] [ostrel]: Initialization Transform x: 1.00 y: -0.30 z: 0.25" in log
    assert log.rstrip().endswith("[ostrel]: END")
    # The node's last words: the block again, then which pose the report above shows.
    assert log.count("Calibration complete: PASS") == 2
    last_words = log[log.rindex("Calibration complete: PASS"):]
    assert last_words.index("  ROS 2: ros2 run tf2_ros static_transform_publisher") < last_words.index("  ROS 1: ")
    last_words = last_words.splitlines()
    assert last_words[-2].endswith("[ostrel]: The per-pair report above shows the mean before refinement; the "
                                   "answer is this block's pose, which the result file, the live transform and "
                                   "the merged cloud carry.")


def test_cyclone_peers_without_type_hashes_and_a_humble_graph(start):
    # Drivers on Cyclone DDS as Humble writes them: no type hash in USER_DATA, and they still match.
    humble = {"ROS_DISTRO": "humble"}
    node = start("node", *node_args("points_parent_src:=/lidar/a", "points_child_src:=b", "voxel_size:=1.0",
                                    "ndt_threads:=1"))
    drivers = [start("driver_" + name, PROBE, "publish", topic, 2000, 10, 1000, env=humble)
               for name, topic in (("a", "/lidar/a"), ("b", "/b"))]
    merged = start("merged", PROBE, "clouds", "/points_calibrated", 2, 60)
    assert merged.wait(70) == 0, merged.stdout() + node.stderr()
    assert merged.json()[0]["width"] > 0

    # The same node as a Humble graph sees it: 24-byte identifiers, renamed, in a namespace, remapped.
    renamed = start("renamed", *node_args("points_parent_src:=/lidar/a", "points_child_src:=b",
                                          args=["--ros-distro", "humble"]),
                    "-r", "__node:=front_ostrel", "-r", "__ns:=/robot", "-r", "/lidar/a:=/rig/front")
    graph = start("graph", PROBE, "graph", "front_ostrel", 30, "humble")
    assert graph.wait(40) == 0, graph.stdout()
    assert graph.json()[0] == {"name": "front_ostrel", "namespace": "/robot", "readers": ["rt/rig/front", "rt/robot/b"],
                               "writers": ["rt/points_calibrated"]}
    for run in [renamed, node] + drivers:
        run.stop()
    assert node.proc.returncode == 0 and renamed.proc.returncode == 0
    assert "] [robot.front_ostrel]: Subscribing to... /rig/front" in renamed.stderr()


def test_ctrl_c_during_a_long_registration(start, tmp_path):
    """Clouds of 200k points kept whole on one thread: a registration takes about a second, longer than the
    stop's grace on a loaded machine, and Ctrl-C ends the node in its middle, as it ends the ROS 1 node, with
    nothing written but the report of the pairs before it."""
    result = tmp_path / "result.yaml"
    result.write_text("kept\n")
    # The peer's random points fill a 100 m cube: NDT needs cells of metres to find enough in one.
    node = start("node", *node_args("points_parent_src:=" + PARENT_TOPIC, "points_child_src:=" + CHILD_TOPIC,
                                    "voxel_size:=0.01", "ndt_resolution:=3.0", "ndt_threads:=1", "x:=0.5",
                                    "result_file:=%s" % result))
    drivers = start("drivers", PEER, "publish", PARENT_TOPIC, CHILD_TOPIC, "-200000", "-200000", 5, 0)
    wait_for(lambda: report_count(node.stdout()) >= 1 or node.proc.poll() is not None, 120, "the first pair")
    node.interrupt()  # while the next pair registers
    assert node.wait(30) == 0, node.stderr()
    drivers.stop()
    assert node.stderr().rstrip().endswith("[ostrel]: END")
    assert re.search(r"\[ostrel\]: stopped after pair \d+: no averaged result", node.stderr()), node.stderr()
    written = [path.name for path in tmp_path.iterdir() if path.suffix not in (".out", ".err")]  # the logs are ours
    assert result.read_text() == "kept\n" and written == ["result.yaml"]


# Who publishes and who subscribes: clouds of 100k points (3.2 MB) at 10 Hz, best effort. A few more
# than the 110 counted, as the first may go out before the subscriber's side of the match is complete.
TRANSPORTS = {
    "fast_dds_to_cyclone": lambda topic: ([PEER, "publish", topic, "-", "-100000", "-", 10, 115],
                                          [PROBE, "clouds", topic, 110, 60]),
    "cyclone_to_fast_dds": lambda topic: ([PROBE, "publish", topic, 100000, 10, 115],
                                          [PEER, "clouds", topic, 110, 60, "best_effort"]),
    "cyclone_to_cyclone": lambda topic: ([PROBE, "publish", topic, 100000, 10, 115],
                                         [PROBE, "clouds", topic, 110, 60]),
}


@pytest.mark.parametrize("direction", sorted(TRANSPORTS))
def test_large_clouds_arrive_whole_with_the_shipped_configurations(start, direction):
    publisher, subscriber = TRANSPORTS[direction]("/lidar/big")
    # The Fast DDS side uses the profile docs/ros2.md gives a user's best-effort subscriber; Cyclone the shipped one.
    env = {"FASTRTPS_DEFAULT_PROFILES_FILE": FASTDDS_PROFILE}
    received = start("subscriber", *subscriber, env=env)
    sent = start("publisher", *publisher, env=env)
    assert sent.wait(120) == 0, sent.stdout()
    received.wait(30)
    clouds = [cloud for cloud in received.json() if "stamp_ns" in cloud]
    assert clouds and all(cloud["width"] == 100000 for cloud in clouds)
    stamps = sent.json()[-1]["stamps"]
    first = stamps.index(clouds[0]["stamp_ns"])
    # From the first cloud that arrived on, every one arrived, in order.
    assert [cloud["stamp_ns"] for cloud in clouds] == stamps[first:first + len(clouds)]
    assert len(clouds) >= 110 and first + len(clouds) >= 110


# What a faulty driver may send, and the warning the ROS 1 node gives for it.
BAD_CLOUDS = [
    ("empty", "is empty"),
    ("nan", "has no finite points"),
    ("short", "is malformed: data holds"),
    ("row_step", "is malformed: row_step"),
    ("no_x", "is malformed: field 'x' is missing or not FLOAT32 with count 1"),
    ("z_double", "is malformed: field 'z' is missing or not FLOAT32 with count 1"),
]


def test_bad_clouds_over_dds_are_skipped_as_on_ros_1(start):
    node = start("node", *node_args("points_parent_src:=" + PARENT_TOPIC, "points_child_src:=" + CHILD_TOPIC))
    for how, reason in BAD_CLOUDS:
        expected = "[ostrel]: Skipping pair: child cloud (frame 'lidar_child') " + reason
        driver = start("driver_" + how, PEER, "publish", PARENT_TOPIC, CHILD_TOPIC, "-3000", "-3000/" + how, 10, 0)
        wait_for(lambda: expected in node.stderr() or node.proc.poll() is not None, 30, expected)
        driver.stop()
        assert node.proc.poll() is None, node.stderr()
    warnings = [line for line in node.stderr().splitlines() if line.startswith("[WARN]") and "rmem_max" not in line]
    assert all("Skipping pair: child cloud (frame 'lidar_child') " in line or "] [ostrel]: No " in line
               for line in warnings), warnings
    assert node.stdout() == ""
    node.interrupt()
    assert node.wait(10) == 0


def run_briefly(start, name, args, env=None):
    """The node started, stopped once ready (or once it gave up), and its log."""
    node = start(name, *args, env=env)
    wait_for(lambda: "Ready. Waiting for data..." in node.stderr() or node.proc.poll() is not None, 20, "the node")
    node.interrupt()
    return node.wait(10), node.stderr()


def test_parameters_from_the_command_line_and_a_file(start, tmp_path):
    params = tmp_path / "ostrel.yaml"
    params.write_text("/**:\n  ros__parameters:\n    voxel_size: 0.3\n    x: 1\n"
                      "ostrel:\n  ros__parameters:\n    publish_tf: true\n    yaw: 20.0\n"
                      "    accumulate_frames: auto\n"
                      "other_node:\n  ros__parameters:\n    ndt_threads: 4\n")
    status, log = run_briefly(start, "node", [ROS2_NODE, "--ros-args", "--params-file", params, "-p",
                                              "voxel_size:=0.4", "-p", "ndt_iterations:=1.5", "-p", "colour:=red",
                                              "-p", "points_parent_src:=/same", "-p", "points_child_src:=/same"])
    assert status == 0, log
    messages = [line.split("]: ", 1)[1] for line in log.splitlines() if line.startswith("[")]
    assert messages[:14] == [
        "Parameter colour (-p) is not one of this node's: ignored",
        "points_parent_src: /same", "points_child_src: /same", "voxel_size: 0.40", "ndt_epsilon: 0.01",
        "ndt_step_size: 0.10", "ndt_resolution: 1.00",
        "Parameter ndt_iterations is set to 1.5 (number with decimals), which is not a whole number: using the "
        "default 400 instead",
        "ndt_iterations: 400",
        "Initialization Transform x: 1.00 y: 0.00 z: 0.00 roll: 0.00 pitch: 0.00 yaw: 20.00",
        "Parameter yaw is 20, more than a full turn: angles are in radians (20 deg is 0.3491 rad)",
        "publish_tf: true"] + messages[12:14]
    assert "ndt_threads" not in log
    assert "accumulate_frames: auto" in messages
    assert any(m.startswith("points_parent_src and points_child_src both resolve to /same") for m in messages)


@pytest.mark.parametrize("args, env, said", [
    (["-p", "voxel_size:=0"], {}, "Invalid parameter voxel_size: 0 (must be a finite number above 0)"),
    (["-p", "accumulate_frames:=51"], {}, "Invalid parameter accumulate_frames: 51 (must be auto or 1 to 50)"),
    (["-r", "__node:=9lives"], {}, "-r __node:=9lives: not a ROS 2 node name"),
    (["-p", "points_parent_src:=/a b"], {}, "Invalid parameter points_parent_src: '/a b' is not a ROS 2 topic name"),
    (["-p", "points_child_src:=''"], {}, "Invalid parameter points_child_src: '' (must name a cloud topic)"),
    (["-p", "ndt_iterations:=4294967297"], {},
     "Invalid parameter ndt_iterations: 4294967297 (must be a whole number between -2147483648 and 2147483647)"),
    (["-p", "max_waiting_mb:=0"], {}, "Invalid parameter max_waiting_mb: 0 (must be at least 1)"),
    (["--log-level", "debug"], {}, "unknown ROS argument --log-level"),
    (["--params-file", "/nonexistent/ostrel.yaml"], {}, "--params-file /nonexistent/ostrel.yaml: No such file or directory"),
    ([], {"ROS_DOMAIN_ID": "300"}, "ROS_DOMAIN_ID is '300': expected 0 to 232"),
    ([], {"ROS_AUTOMATIC_DISCOVERY_RANGE": "EVERYWHERE"}, "ROS_AUTOMATIC_DISCOVERY_RANGE is 'EVERYWHERE'"),
])
def test_what_the_node_cannot_start_from_is_said(start, args, env, said):
    status, log = run_briefly(start, "node", [ROS2_NODE, "--ros-args"] + args, env)
    assert status == 1 and said in log, log


def test_discovery_range_domain_and_buffer_note(start, tmp_path):
    # Localhost only, in another domain: still found by a peer of the same domain on this machine.
    env = {"ROS_LOCALHOST_ONLY": "1", "ROS_DOMAIN_ID": "7"}
    node = start("node", ROS2_NODE, env=env)
    graph = start("graph", PEER, "graph", "ostrel", 30, env={"ROS_DOMAIN_ID": "7"})
    assert graph.wait(40) == 0, graph.stdout()
    node.stop()
    with open("/proc/sys/net/core/rmem_max") as limit:
        capped = int(limit.read()) < 32 * 1024 * 1024
    assert ("net.core.rmem_max caps the socket receive buffer" in node.stderr()) == capped
    # The user's own configuration is used as it is, and the note is not the node's to give.
    own = tmp_path / "cyclone.xml"
    own.write_text('<CycloneDDS xmlns="https://cdds.io/config"><Domain Id="any"/></CycloneDDS>')
    status, log = run_briefly(start, "own", [ROS2_NODE, "--ros-args", "-p", "ndt_threads:=100000"],
                              {"CYCLONEDDS_URI": "file://%s" % own})
    assert status == 0 and "rmem_max" not in log, log
    # More threads than the machine runs are said and capped, as the ROS 1 node says it.
    assert re.search(r"\[WARN\] .*\]: Parameter ndt_threads is 100000, more threads than \d+ usable cores can run",
                     log), log


def test_installed_where_ros2_run_finds_it(tmp_path):
    """`ros2 run ostrel ostrel_ros2_node` looks the package up in the ament index, then runs lib/ostrel/ of its
    prefix; the two middleware configurations docs/ros2.md names are in share/ostrel/config/."""
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.environ["OSTREL_BUILD_DIR"], "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    assert (prefix / "share/ament_index/resource_index/packages/ostrel").is_file()
    assert sorted(path.name for path in (prefix / "share/ostrel/config").iterdir()) == [
        "cyclonedds.xml", "fastdds_large_clouds.xml"]
    shown = subprocess.run([prefix / "lib/ostrel/ostrel_ros2_node", "--help"], capture_output=True, text=True)
    assert shown.returncode == 0 and shown.stdout.startswith("usage: ostrel_ros2_node"), shown.stderr
