"""Runs the real node against a private ROS master, the way a user does; the master, the pose
convention and the report parser come from python/ostrel_tools.py.

Each test module gets its own rosmaster on a free loopback port and one rospy
node (rospy allows one per process); each test starts its own ostrel_node.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from ostrel_tools import (PYTHON, Master, free_port, master_env, report_count, report_matrix,  # noqa: E402,F401
                          report_command, report_pose, rotation, rotation_angle_deg, split_report, split_rig_report,
                          start_rospy, transform_matrix, quaternion_rotation, wait_for)

NODE = os.environ.get("OSTREL_NODE", "")
SIMULATOR = os.environ.get("OSTREL_SIMULATOR", "")
# Topics the suites feed the node on.
PARENT_TOPIC, CHILD_TOPIC = "/test/parent", "/test/child"


class Node:
    """One run of the real ostrel_node executable, its stdout and stderr kept in files."""

    def __init__(self, master, args=(), env=None, preexec_fn=None):
        self.master = master
        self.stdout_file = tempfile.NamedTemporaryFile(prefix="ostrel-out-", delete=False)
        self.stderr_file = tempfile.NamedTemporaryFile(prefix="ostrel-err-", delete=False)
        self.proc = subprocess.Popen([NODE] + list(args), env=dict(master.env, **(env or {})),
                                     stdout=self.stdout_file, stderr=self.stderr_file, preexec_fn=preexec_fn)

    def stdout(self):
        with open(self.stdout_file.name, encoding="utf-8", errors="replace") as out:
            return out.read()

    def stderr(self):
        with open(self.stderr_file.name, encoding="utf-8", errors="replace") as err:
            return err.read()

    def wait_ready(self, timeout=20):
        wait_for(lambda: "Ready. Waiting for data..." in self.stdout() or self.proc.poll() is not None,
                 timeout, "the node's ready line")
        assert self.proc.poll() is None, "node exited early:\n" + self.stdout() + self.stderr()

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def interrupt(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(timeout)

    def stop(self):
        """Stops the node the way a user would, so that it leaves the master clean."""
        try:
            self.interrupt(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def log_messages(text):
    """The message texts of rosconsole lines, decoration and colour codes removed."""
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [m.group(2) for m in re.finditer(r"^\[ *(\w+)\] \[[\d.]+\]: (.*)$", plain, re.M)]


def log_lines(text, severity):
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return re.findall(r"^\[ *%s\] \[[\d.]+\]: (.*)$" % severity, plain, re.M)


# --- clouds -------------------------------------------------------------------

FLOAT32 = 7


def make_cloud_msg(points, frame_id, stamp, intensity=None, layout="xyzi32", is_dense=None,
                   organized=None):
    """A sensor_msgs/PointCloud2 from an (N, 3) array.

    layout "xyzi32" is the 32-byte padded layout PCL publishes, "xyzi16" the
    packed one most drivers use, "xyz" carries no intensity at all.
    """
    import rospy
    from sensor_msgs.msg import PointCloud2, PointField
    points = np.asarray(points, dtype=np.float32).reshape(-1, 3)
    count = len(points)
    if intensity is None:
        intensity = np.arange(count, dtype=np.float32) % 255
    offsets = {"xyzi32": (0, 4, 8, 16, 32), "xyzi16": (0, 4, 8, 12, 16), "xyz": (0, 4, 8, None, 12)}[layout]
    step = offsets[4]
    record = np.zeros((count, step), dtype=np.uint8)
    for column, offset in enumerate(offsets[:3]):
        record[:, offset:offset + 4] = points[:, column].copy().view(np.uint8).reshape(count, 4)
    names = ["x", "y", "z"]
    if offsets[3] is not None:
        record[:, offsets[3]:offsets[3] + 4] = \
            np.asarray(intensity, dtype=np.float32).view(np.uint8).reshape(count, 4)
        names.append("intensity")
    msg = PointCloud2()
    msg.header.frame_id = frame_id
    msg.header.stamp = stamp if isinstance(stamp, rospy.Time) else rospy.Time.from_sec(stamp)
    msg.height, msg.width = organized if organized else (1, count)
    msg.fields = [PointField(name, offsets[i], FLOAT32, 1) for i, name in enumerate(names)]
    msg.is_bigendian = False
    msg.point_step = step
    msg.row_step = step * msg.width
    msg.data = record.tobytes()
    msg.is_dense = bool(np.isfinite(points).all()) if is_dense is None else is_dense
    return msg


def cloud_points(msg):
    """(xyz, intensity) of a received cloud in the layout the node publishes."""
    step = msg.point_step
    raw = np.frombuffer(msg.data, dtype=np.uint8).reshape(-1, step)
    xyz = raw[:, 0:12].copy().view(np.float32).reshape(-1, 3)
    intensity = raw[:, 16:20].copy().view(np.float32).reshape(-1)
    return xyz, intensity


def structured_scene(seed=0, spacing=0.25):
    """Points on a ground plane, walls, boxes and a slanted panel: every degree of freedom is constrained."""
    rng = np.random.default_rng(seed)
    patches = []

    def plane(origin, u, v, nu, nv):
        a, b = np.meshgrid(np.linspace(0, 1, nu), np.linspace(0, 1, nv))
        patches.append(np.asarray(origin) + a.reshape(-1, 1) * np.asarray(u) + b.reshape(-1, 1) * np.asarray(v))

    size = 16.0
    n = int(size / spacing)
    plane((-8, -8, 0), (size, 0, 0), (0, size, 0), n, n)              # ground
    plane((-8, 8, 0), (size, 0, 0), (0, 0, 4), n, 16)                 # north wall
    plane((8, -8, 0), (0, size, 0), (0, 0, 4), n, 16)                 # east wall
    plane((-8, -8, 0), (0, 10, 0), (0, 0, 3), 40, 12)                 # part of west wall
    for x0, y0, w, h in ((2, 3, 2, 1.5), (-3, -2, 1.5, 2.5), (4, -4, 1, 1)):   # boxes: four sides and a top
        plane((x0, y0, 0), (w, 0, 0), (0, 0, h), 10, 8)
        plane((x0, y0 + w, 0), (w, 0, 0), (0, 0, h), 10, 8)
        plane((x0, y0, 0), (0, w, 0), (0, 0, h), 10, 8)
        plane((x0 + w, y0, 0), (0, w, 0), (0, 0, h), 10, 8)
        plane((x0, y0, h), (w, 0, 0), (0, w, 0), 10, 10)
    plane((-5, 3, 0), (3, 0, 0), (0, 2, 1.5), 14, 10)                  # ramp
    cloud = np.vstack(patches)
    return cloud + rng.normal(0, 0.003, cloud.shape)


def apply(matrix, points):
    return points @ matrix[:3, :3].T + matrix[:3, 3]


class Feeder:
    """Publishes parent/child pairs and waits for each merged cloud, so no pair is dropped."""

    def __init__(self, rospy, parent_topic, child_topic):
        from sensor_msgs.msg import PointCloud2
        self.rospy = rospy
        self.received = []
        self.parent = rospy.Publisher(parent_topic, PointCloud2, queue_size=10)
        self.child = self.parent if child_topic == parent_topic else \
            rospy.Publisher(child_topic, PointCloud2, queue_size=10)
        self.output = rospy.Subscriber("/points_calibrated", PointCloud2, self.received.append, queue_size=200)

    def wait_connected(self, timeout=20):
        wait_for(lambda: self.parent.get_num_connections() > 0 and self.child.get_num_connections() > 0
                 and self.output.get_num_connections() > 0, timeout, "topic connections")

    def send(self, parent_msg, child_msg, expect_output=True, timeout=30):
        before = len(self.received)
        self.parent.publish(parent_msg)
        self.child.publish(child_msg)
        if expect_output:
            wait_for(lambda: len(self.received) > before, timeout, "the merged cloud")
            return self.received[-1]
        return None

    def close(self):
        self.output.unregister()
        self.parent.unregister()
        if self.child is not self.parent:
            self.child.unregister()


# --- processes beside the node ---------------------------------------------------

FEEDER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloud_feeder.py")


class FeederProcess:
    """cloud_feeder.py in a process of its own against `env`'s master, so a test can kill it like a driver."""

    def __init__(self, env, *args):
        self.out_file = tempfile.NamedTemporaryFile(prefix="ostrel-feeder-", delete=False)
        self.proc = subprocess.Popen([PYTHON, FEEDER_SCRIPT] + [str(arg) for arg in args], env=env,
                                     stdout=self.out_file, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_file.name, encoding="utf-8", errors="replace") as out:
            return out.read()

    def wait_publishing(self, timeout=60):
        wait_for(lambda: "feeder: publishing" in self.output() or self.proc.poll() is not None,
                 timeout, "the feeder's connections")
        assert self.proc.poll() is None, "feeder exited early:\n" + self.output()

    def sent(self):
        counts = re.findall(r"^feeder: sent (\d+)$", self.output(), re.M)
        return int(counts[-1]) if counts else 0

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout)


def vm_rss_kib(pid):
    """Resident memory of a process, from /proc/PID/status."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for pid %d" % pid)


def assert_tool_refuses(tool, arguments, line, folder):
    """Runs `tool` with `arguments` ({d} for `folder`, which holds one empty "file"): it must end with
    status 1 and the one line `line` (a pattern, {d} for the folder) and have written nothing."""
    (folder / "file").write_text("")
    done = subprocess.run([tool] + arguments.format(d=folder).split(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 1 and done.stdout == ""
    name = os.path.basename(tool)
    assert re.fullmatch(name + ": " + line.format(d=re.escape(str(folder))) + "\n", done.stderr), done.stderr
    assert sorted(path.name for path in folder.iterdir()) == ["file"]
