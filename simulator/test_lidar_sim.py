"""The simulator run as a user runs it, under a ROS master of the test's own.

Each run publishes three frames to subscribers of this process, then exits.
"""
import itertools
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import xmlrpc.client

import numpy as np
import pytest

# rospy's own threads still call a deprecated threading method.
pytestmark = pytest.mark.filterwarnings("ignore:notifyAll:DeprecationWarning")

SIMULATOR = os.environ.get("OSTREL_SIMULATOR", "")
PYTHON = "/usr/bin/python3"
ROSMASTER = "/usr/bin/rosmaster"
FRAMES = 3
# Each run gets a node name of its own, so no private parameter of one run
# lingers on the master into the next.
RUN_NUMBERS = itertools.count()

DEFAULT_RUN = dict(args=["_seed:=7"], parent_topic="/lidar_parent/points", child_topic="/lidar_child/points",
                   parent_frame="lidar_parent", child_frame="lidar_child", stamp_offset=0.004,
                   mounting=(1.2, -0.45, 0.3, 0.03, -0.05, 0.21))
CUSTOM_RUN = dict(args=["_seed:=8", "_rate:=20", "_stamp_offset:=0.007", "_parent_topic:=/rig/front/points",
                        "_child_topic:=rig/rear/points", "_parent_frame:=front", "_child_frame:=rear",
                        "_x:=-0.8", "_y:=0.9", "_z:=0.5", "_roll:=-0.04", "_pitch:=0.06", "_yaw:=-0.6"],
                  parent_topic="/rig/front/points", child_topic="/rig/rear/points", parent_frame="front",
                  child_frame="rear", stamp_offset=0.007, mounting=(-0.8, 0.9, 0.5, -0.04, 0.06, -0.6))

FLOAT32, UINT16 = 7, 4
FIELDS = [("x", 0, FLOAT32, 1), ("y", 4, FLOAT32, 1), ("z", 8, FLOAT32, 1), ("intensity", 16, FLOAT32, 1),
          ("ring", 20, UINT16, 1)]
CHILD_SHAPE = (16, 900)
PARAMETERS = ("parent_topic", "child_topic", "parent_frame", "child_frame", "rate", "seed", "range_noise",
              "stamp_offset", "frames")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def simulator_command(*args):
    return [SIMULATOR, "__name:=lidar_sim_%d" % next(RUN_NUMBERS)] + list(args)


def info_messages(text):
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return re.findall(r"^\[ *INFO\] \[[\d.]+\]: (.*)$", plain, re.M)


@pytest.fixture(scope="module")
def ros_env():
    port = free_port()
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:%d" % port, ROS_IP="127.0.0.1",
               ROS_HOSTNAME="127.0.0.1", ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
               ROS_HOME=tempfile.mkdtemp(prefix="ostrel-sim-roshome-"))
    env.pop("ROSCONSOLE_FORMAT", None)
    master = subprocess.Popen([PYTHON, ROSMASTER, "--core", "-p", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    api = xmlrpc.client.ServerProxy(env["ROS_MASTER_URI"])

    def answers():
        try:
            return api.getPid("/test")[0] == 1
        except OSError:
            return False

    try:
        wait_for(answers, 20, "the ROS master")
        yield env
    finally:
        master.terminate()
        master.wait(10)
        shutil.rmtree(env["ROS_HOME"], ignore_errors=True)


@pytest.fixture(scope="module")
def rospy(ros_env):
    for name in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOSTNAME"):
        os.environ[name] = ros_env[name]
    import rospy as client
    client.init_node("ostrel_sim_test", anonymous=True, disable_signals=True)
    yield client
    client.signal_shutdown("tests done")


class Run:
    """One bounded run of the simulator: its log, exit code and the clouds it sent."""

    def __init__(self, ros_env, rospy, run):
        from sensor_msgs.msg import PointCloud2
        self.parents, self.children = [], []
        subscribers = [rospy.Subscriber(run["parent_topic"], PointCloud2, self.parents.append),
                       rospy.Subscriber(run["child_topic"], PointCloud2, self.children.append)]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(simulator_command("_frames:=%d" % FRAMES, *run["args"]), env=ros_env,
                                    stdout=out, stderr=err)
            try:
                self.returncode = proc.wait(60)
            finally:
                if proc.poll() is None:
                    proc.kill()
            wait_for(lambda: len(self.parents) >= FRAMES and len(self.children) >= FRAMES, 10, "all frames")
            out.seek(0)
            err.seek(0)
            self.stdout, self.stderr = out.read().decode(), err.read().decode()
        for subscriber in subscribers:
            subscriber.unregister()


@pytest.fixture(scope="module")
def runs(ros_env, rospy):
    assert SIMULATOR, "OSTREL_SIMULATOR must name the ostrel_lidar_sim executable"
    return {"default": Run(ros_env, rospy, DEFAULT_RUN), "default again": Run(ros_env, rospy, DEFAULT_RUN),
            "custom": Run(ros_env, rospy, CUSTOM_RUN)}


def xyz(msg):
    raw = np.frombuffer(msg.data, dtype=np.uint8).reshape(-1, msg.point_step)
    return raw[:, 0:12].copy().view(np.float32).reshape(-1, 3).astype(np.float64)


def field(msg, offset, dtype):
    raw = np.frombuffer(msg.data, dtype=np.uint8).reshape(-1, msg.point_step)
    return raw[:, offset:offset + np.dtype(dtype).itemsize].copy().view(dtype).reshape(-1)


def transform(x, y, z, roll, pitch, yaw):
    cr, sr, cp, sp, cy, sy = np.cos(roll), np.sin(roll), np.cos(pitch), np.sin(pitch), np.cos(yaw), np.sin(yaw)
    rotation = (np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]]) @ np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
                @ np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]]))
    matrix = np.eye(4)
    matrix[:3, :3], matrix[:3, 3] = rotation, (x, y, z)
    return matrix


def plane_residuals(parent_points, child_points, matrix, samples=400, neighbours=12):
    """How far child points, put into the parent frame by `matrix`, lie off the
    plane of their nearest parent points (where those are close enough to span one)."""
    moved = child_points @ matrix[:3, :3].T + matrix[:3, 3]
    moved = moved[np.random.default_rng(0).choice(len(moved), samples, replace=False)]
    residuals = []
    for point in moved:
        squared = ((parent_points - point) ** 2).sum(axis=1)
        nearest = np.argpartition(squared, neighbours)[:neighbours]
        if squared[nearest].max() > 0.5 ** 2:
            continue
        patch = parent_points[nearest]
        normal = np.linalg.eigh(np.cov(patch.T))[1][:, 0]
        residuals.append(abs((point - patch.mean(axis=0)) @ normal))
    return np.array(residuals)


@pytest.mark.parametrize("name, run", [("default", DEFAULT_RUN), ("custom", CUSTOM_RUN)])
def test_log_names_every_parameter_once_and_the_true_transform(runs, name, run):
    result = runs[name]
    assert result.returncode == 0, result.stderr
    log = info_messages(result.stdout)
    for parameter in PARAMETERS:
        assert len([line for line in log if line.startswith("[ostrel_lidar_sim] %s: " % parameter)]) == 1, parameter
    assert "[ostrel_lidar_sim] True transform x: %.6f y: %.6f z: %.6f roll: %.6f pitch: %.6f yaw: %.6f" \
        % run["mounting"] in log
    assert "[ostrel_lidar_sim] Published %d frames" % FRAMES in log


@pytest.mark.parametrize("name, run", [("default", DEFAULT_RUN), ("custom", CUSTOM_RUN)])
def test_clouds_are_laid_out_as_drivers_send_them(runs, name, run):
    result = runs[name]
    assert len(result.parents) == len(result.children) == FRAMES
    for parent, child in zip(result.parents, result.children):
        for msg in (parent, child):
            assert [(f.name, f.offset, f.datatype, f.count) for f in msg.fields] == FIELDS
            assert (msg.point_step, msg.row_step, msg.is_bigendian) == (32, 32 * msg.width, False)
            assert len(msg.data) == msg.row_step * msg.height
        assert (parent.header.frame_id, child.header.frame_id) == (run["parent_frame"], run["child_frame"])
        assert (child.header.stamp - parent.header.stamp).to_sec() == pytest.approx(run["stamp_offset"], abs=1e-6)

        assert parent.height == 1 and parent.width > 30000 and parent.is_dense
        assert np.isfinite(xyz(parent)).all()

        assert (child.height, child.width) == CHILD_SHAPE and not child.is_dense
        child_points = xyz(child)
        returned = np.isfinite(child_points).all(axis=1)
        assert 0.5 < returned.mean() < 0.98
        assert np.isnan(child_points[~returned]).all()
        rings = field(child, 20, np.uint16).reshape(CHILD_SHAPE)
        assert (rings == np.arange(CHILD_SHAPE[0])[:, None]).all()
        intensity = field(child, 16, np.float32)[returned]
        assert intensity.min() >= 0 and intensity.max() <= 255 and intensity.std() > 5


@pytest.mark.parametrize("name, run", [("default", DEFAULT_RUN), ("custom", CUSTOM_RUN)])
def test_true_transform_puts_the_child_on_the_parents_surfaces(runs, name, run):
    result = runs[name]
    parent, child = xyz(result.parents[0]), xyz(result.children[0])
    child = child[np.isfinite(child).all(axis=1)]
    truth = np.array(run["mounting"])
    # Off by 5 cm or 0.01 rad along any one axis, the surfaces no longer meet.
    for axis, step in enumerate((0.05, 0.05, 0.05, 0.01, 0.01, 0.01)):
        nudged = truth.copy()
        nudged[axis] += step
        assert np.percentile(plane_residuals(parent, child, transform(*nudged)), 90) > 0.035, axis
    assert np.percentile(plane_residuals(parent, child, transform(*truth)), 90) < 0.035


def test_a_seed_gives_the_same_frames_and_each_frame_its_own_noise(runs):
    first, again, other_seed = runs["default"], runs["default again"], runs["custom"]
    for topic in ("parents", "children"):
        assert [m.data for m in getattr(first, topic)] == [m.data for m in getattr(again, topic)]
        frames = getattr(first, topic)
        assert frames[0].data != frames[1].data != frames[2].data
    # The parent's scan does not depend on the mounting, only its noise on the seed.
    assert first.parents[0].width == other_seed.parents[0].width
    assert first.parents[0].data != other_seed.parents[0].data


@pytest.mark.parametrize("arg, problem", [
    ("_rate:=0", "rate must be a finite number above 0"),
    ("_range_noise:=-0.01", "range_noise must be a finite number, 0 or more"),
    ("_frames:=-1", "frames must be 0 (forever) or more"),
    ("_yaw:=nan", "the mounting and stamp_offset must be finite numbers"),
])
def test_refuses_parameters_it_cannot_simulate(ros_env, arg, problem):
    assert SIMULATOR, "OSTREL_SIMULATOR must name the ostrel_lidar_sim executable"
    proc = subprocess.run(simulator_command(arg), env=ros_env, capture_output=True, text=True, timeout=30)
    assert proc.returncode == 1
    assert "[ostrel_lidar_sim] Invalid parameters: " + problem in proc.stderr
