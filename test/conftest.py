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

    def start(*args, env=None, ready=True):
        node = rosharness.Node(master, args, env)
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
