import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import rosharness  # noqa: E402

KEPT_PARAMS = ("/run_id", "/rosversion", "/rosdistro", "/roslaunch")


@pytest.fixture(scope="module")
def master():
    assert rosharness.NODE, "OSTREL_NODE must name the ostrel_node executable"
    ros_master = rosharness.Master()
    yield ros_master
    ros_master.stop()


@pytest.fixture(scope="module")
def rospy(master):
    return rosharness.start_rospy(master)


@pytest.fixture
def start_node(master):
    """Starts the real node; every node a test started is stopped after it, and
    the private parameters it left on the master are removed."""
    nodes = []

    def start(*args, env=None, ready=True, preexec_fn=None):
        node = rosharness.Node(master, args, env, preexec_fn)
        nodes.append(node)
        if ready:
            node.wait_ready()
        return node

    yield start
    for node in nodes:
        node.stop()
    for name in master.api.getParamNames("/test")[2]:
        if not name.startswith(KEPT_PARAMS):
            master.api.deleteParam("/test", name)


@pytest.fixture
def lockstep(rospy, start_node):
    """A node on the test topics and a feeder that drives it pair by pair, waiting for each merged cloud."""
    feeders = []

    def start(*args):
        node = start_node("_points_parent_src:=" + rosharness.PARENT_TOPIC,
                          "_points_child_src:=" + rosharness.CHILD_TOPIC, *args)
        feeder = rosharness.Feeder(rospy, rosharness.PARENT_TOPIC, rosharness.CHILD_TOPIC)
        feeder.wait_connected()
        feeders.append(feeder)
        return node, feeder

    yield start
    for feeder in feeders:
        feeder.close()
