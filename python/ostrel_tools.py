"""What the tests, scripts and benchmark of ostrel share: a private ROS master,
the pose convention and the reading of the node's report.

Import it after putting this folder on sys.path. As a command it runs another
command beside a private master:

    /usr/bin/python3 python/ostrel_tools.py with-master [--ros-home DIR] -- COMMAND [ARGS...]

COMMAND gets ROS_MASTER_URI (and ROS_IP, ROS_HOSTNAME, ROS_HOME) pointing at a
master on a free loopback port, and OSTREL_PRIVATE_MASTER set to its URI; the
master is stopped when COMMAND ends, whose exit status is returned.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

import numpy as np

PYTHON = "/usr/bin/python3"
ROSMASTER = "/usr/bin/rosmaster"

# Pairs 0 to 99 are registered, 51 to 99 averaged; from pair 100 on the mean is applied.
FIRST_AVERAGED, AVERAGED_AT = 51, 100


# --- a private master ----------------------------------------------------------------

def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def master_env(uri, ros_home=None):
    """The environment of a process that talks to the master at `uri`, up or not."""
    env = dict(os.environ, ROS_MASTER_URI=uri, ROS_IP="127.0.0.1",
               ROS_HOSTNAME="127.0.0.1", ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
               ROS_HOME=ros_home or tempfile.mkdtemp(prefix="ostrel-roshome-"))
    env.pop("ROSCONSOLE_FORMAT", None)
    return env


class Master:
    """A rosmaster of the caller's own on a loopback port, and the environment that points at it."""

    def __init__(self, port=None, ros_home=None):
        self.port = port or free_port()
        self.uri = "http://127.0.0.1:%d" % self.port
        self.env = master_env(self.uri, ros_home)
        self.proc = subprocess.Popen([PYTHON, ROSMASTER, "--core", "-p", str(self.port)],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.api = xmlrpc.client.ServerProxy(self.uri)
        wait_for(self._answers, 20, "the ROS master")

    def _answers(self):
        try:
            return self.api.getPid("/test")[0] == 1
        except OSError:
            return False

    def system_state(self):
        return self.api.getSystemState("/test")[2]

    def topic_types(self):
        return dict(self.api.getTopicTypes("/test")[2])

    def node_names(self):
        return {node for _, nodes in self.system_state()[0] + self.system_state()[1] for node in nodes}

    def set_param(self, name, value):
        self.api.setParam("/test", name, value)

    def get_param(self, name):
        code, _, value = self.api.getParam("/test", name)
        return value if code == 1 else None

    def stop(self):
        # rosmaster leaves SIGINT to the command it serves; SIGTERM stops it.
        self.proc.terminate()
        self.proc.wait(10)


def start_rospy(master, name="ostrel_test"):
    """Brings up this process's one rospy node against `master`."""
    os.environ.update(ROS_MASTER_URI=master.uri, ROS_IP="127.0.0.1", ROS_HOSTNAME="127.0.0.1")
    import rospy
    rospy.init_node(name, anonymous=True, disable_signals=True)
    return rospy


# --- the pose convention -------------------------------------------------------------

def rotation(roll, pitch, yaw):
    """Rz(yaw) @ Ry(pitch) @ Rx(roll), as ostrel::PoseRotation."""
    cr, sr, cp, sp, cy, sy = np.cos(roll), np.sin(roll), np.cos(pitch), np.sin(pitch), np.cos(yaw), np.sin(yaw)
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    return rz @ ry @ rx


def transform_matrix(x, y, z, roll, pitch, yaw):
    """The child -> parent transform of a mounting, as ostrel::PoseIsometry."""
    matrix = np.eye(4)
    matrix[:3, :3] = rotation(roll, pitch, yaw)
    matrix[:3, 3] = (x, y, z)
    return matrix


def quaternion_rotation(qx, qy, qz, qw):
    """The rotation matrix of a (not necessarily unit) quaternion."""
    q = np.array([qw, qx, qy, qz], dtype=float)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def rotation_angle_deg(a, b):
    """Angle (deg) of the rotation between the 3x3 rotation blocks of `a` and `b`."""
    relative = np.asarray(a)[:3, :3].T @ np.asarray(b)[:3, :3]
    return float(np.degrees(np.arccos(np.clip((np.trace(relative) - 1) / 2, -1, 1))))


# --- the node's report ---------------------------------------------------------------

LOG_LINE = re.compile(r"^(\x1b\[[0-9;]*m)?\[ *[A-Z]+\] \[")
COMMAND_LINE = re.compile(r"^rosrun tf static_transform_publisher\s+(.*)$")


class Report:
    """The node's report pair by pair, {count: [lines]}, read as its standard output grows.

    Log lines are left out; a line is taken once it is complete."""

    def __init__(self):
        self.pairs = {}
        self._current = None
        self._tail = ""

    def feed(self, text):
        lines = (self._tail + text).split("\n")
        self._tail = lines.pop()
        for line in lines:
            self._take(line.rstrip("\r"))
        return self

    def _take(self, line):
        if LOG_LINE.match(line):
            return
        if re.fullmatch(r"\d+", line):
            self._current = int(line)
            self.pairs[self._current] = []
        if self._current is not None:
            self.pairs[self._current].append(line)

    def finish(self):
        """Takes the last line too, complete or not: the output is all there is."""
        if self._tail:
            self._take(self._tail.rstrip("\r"))
            self._tail = ""
        return self

    def count(self):
        """How many pairs the node has reported so far."""
        return max(self.pairs) + 1 if self.pairs else 0


def split_report(stdout):
    """The node's whole report so far: {count: [lines]}."""
    return Report().feed(stdout).finish().pairs


CHILD_HEADER = re.compile(r"^=== child \d+ of \d+: (.*) ===$", re.M)


def split_rig_report(stdout):
    """ostrel_calibrate's report of several children: {source: {count: [lines]}}, in the order run."""
    parts = CHILD_HEADER.split(stdout)
    return {parts[i]: split_report(parts[i + 1]) for i in range(1, len(parts), 2)}


def report_count(stdout):
    """How many pairs the node has reported so far."""
    return Report().feed(stdout).finish().count()


def report_matrix(lines):
    """The 4x4 matrix block of one pair's report, or None while it is incomplete."""
    try:
        start = lines.index("Corresponding transformation matrix:") + 2
        return np.array([[float(v) for v in row.split()] for row in lines[start:start + 4]]).reshape(4, 4)
    except ValueError:
        return None


def report_command(lines):
    """The static transform command line of one pair's report, or None."""
    return next((line for line in lines if COMMAND_LINE.match(line)), None)


def report_pose(lines):
    """(x, y, z, yaw, pitch, roll) as the command line of one pair's report gives them, or None."""
    command = report_command(lines)
    if command is None:
        return None
    return tuple(float(word) for word in COMMAND_LINE.match(command).group(1).split()[:6])


# --- the command line ----------------------------------------------------------------

def run_with_master(command, ros_home=None):
    master = Master(ros_home=ros_home)
    try:
        return subprocess.call(command, env=dict(master.env, OSTREL_PRIVATE_MASTER=master.uri))
    finally:
        master.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="action", required=True)
    with_master = sub.add_parser("with-master", help="run COMMAND beside a private master")
    with_master.add_argument("--ros-home", help="ROS_HOME (and its log folder) for COMMAND and the master")
    with_master.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("with-master needs a COMMAND")
    return run_with_master(command, args.ros_home)


if __name__ == "__main__":
    sys.exit(main())
