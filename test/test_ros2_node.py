"""ostrel_ros2_node on the DDS wire: a Fast DDS peer set up as rmw_fastrtps sets up its endpoints plays
the ROS 2 system (drivers, a late /tf_static listener, a subscriber of /points_calibrated, the graph),
and Cyclone DDS talks to Cyclone DDS. All traffic stays in a loopback-only network namespace that the
module makes and removes, which takes root."""
import json
import os
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest
import yaml

from rosharness import report_matrix, split_report, transform_matrix, quaternion_rotation, wait_for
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
    started = time.monotonic()
    node.interrupt()
    assert node.wait(10) == 0, node.stderr()
    assert time.monotonic() - started < 5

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
    # The live transform is the mean, as the ROS 1 node broadcasts it; the file keeps it beside the answer.
    transform = listener.json()[0]["transforms"]
    assert [(t["parent"], t["child"]) for t in transform] == [("lidar_parent", "lidar_child")]
    live = np.eye(4)
    live[:3, :3] = quaternion_rotation(*transform[0]["rotation_xyzw"])
    live[:3, 3] = transform[0]["translation"]
    assert np.allclose(live, result["mean"]["matrix"], atol=1e-5)

    log = node.stderr()
    complete = log.index("Calibration complete: PASS")
    assert log.index("  ROS 2: ros2 run tf2_ros static_transform_publisher", complete) < log.index("  ROS 1: ", complete)
    assert "[INFO] " in log and "] [ostrel]: Initialization Transform x: 1.00 y: -0.30 z: 0.25" in log
    assert log.rstrip().endswith("[ostrel]: END")
