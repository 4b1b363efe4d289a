"""What a newcomer meets in the first hour, with the real node and the real offline command: topics that
stay silent, a recording that ends early, a node that says when it is done (and can end by itself), and the
usual mistakes offline (one source twice, parent and child swapped, a forgotten guess)."""
import os
import subprocess

import numpy as np
import pytest

from rosharness import CHILD_TOPIC, PARENT_TOPIC, Feeder, log_lines, log_messages, make_cloud_msg, wait_for
from test_calibrate import SIM_PAIR, TRUTH, read_pcd, run, write_pcd
from test_calibration import Scene, guess_args


def test_both_topics_silent_is_said_once_with_the_cloud_topics_the_master_knows(rospy, start_node):
    from sensor_msgs.msg import PointCloud2
    other = rospy.Publisher("/rig/lidar_top/points", PointCloud2, queue_size=1)
    node = start_node("_points_parent_src:=/typo/top", "_points_child_src:=/typo/rear")
    wait_for(lambda: log_lines(node.stderr(), "WARN"), 15, "a warning about the silent topics")
    warnings = log_lines(node.stderr(), "WARN")
    assert warnings[0] == ("[ostrel] No cloud on /typo/top or /typo/rear in the last 5 s: are the drivers (or the "
                           "bag) running, and are the topic names right? The master knows these "
                           "sensor_msgs/PointCloud2 topics: /rig/lidar_top/points")
    other.unregister()
    assert node.interrupt() == 0
    assert len(log_lines(node.stderr(), "WARN")) == 2  # that one, and the stop line


def test_a_recording_that_ends_early_says_how_many_pairs_are_still_needed(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene(seed=5)
    for count in range(5):
        feeder.send(make_cloud_msg(scene.parent(), "lidar_top", 50.0 + 0.1 * count),
                    make_cloud_msg(scene.child(), "lidar_rear", 50.0 + 0.1 * count))
    wait_for(lambda: log_lines(node.stderr(), "WARN"), 15, "a warning about the stalled recording")
    assert log_lines(node.stderr(), "WARN") == [
        "[ostrel] No cloud for 5 s after pair 4: 96 more pairs are needed before the mean is formed at pair 100. "
        "Has the bag ended? Play a longer recording, or this one again."]
    assert node.interrupt() == 0
    # The stop line names the last pair reported.
    assert log_lines(node.stderr(), "WARN")[-1] == (
        "[ostrel] stopped after pair 4: no averaged result (the mean is formed at pair 100, which takes 101 pairs)")


@pytest.mark.parametrize("one_sensor, shutdown", [(False, False), (False, True), (True, True)],
                         ids=["pass, goes on", "pass, ends by itself", "fail, ends by itself"])
def test_the_node_says_when_it_is_done_and_can_end_with_the_verdict(rospy, start_node, one_sensor, shutdown):
    node = start_node("_points_parent_src:=" + PARENT_TOPIC, "_points_child_src:=" + CHILD_TOPIC,
                      "_shutdown_when_done:=%s" % str(shutdown).lower(), *guess_args())
    feeder = Feeder(rospy, PARENT_TOPIC, CHILD_TOPIC)
    feeder.wait_connected()
    scene = Scene(seed=3)
    for count in range(101):
        stamp = 300.0 + 0.1 * count
        parent = make_cloud_msg(scene.parent(), "lidar_top", stamp)
        child = parent if one_sensor else make_cloud_msg(scene.child(), "lidar_rear", stamp)
        feeder.send(parent, child, expect_output=not (shutdown and count == 100))
    if shutdown:
        # The publishers stay up until the node has gone: unregistering at once can drop the last pair unsent.
        status = node.wait_exit(30)
        feeder.close()
        assert status == (2 if one_sensor else 0)
        assert "[ostrel] Calibration done: shutting down (shutdown_when_done), exit status %d" % (
            2 if one_sensor else 0) in log_messages(node.stdout())
    else:
        wait_for(lambda: "Calibration done" in node.stdout(), 10, "the done line")
        done = [line for line in log_messages(node.stdout()) if "Calibration done" in line]
        assert done == ["[ostrel] Calibration done: the result above is final. The node goes on applying it to "
                        "every pair and publishing the merged cloud; stop it (Ctrl-C) when you have seen enough."]
        feeder.close()
        assert node.interrupt() == 0


@pytest.fixture(scope="module")
def sim_pcds(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sim")
    subprocess.run([SIM_PAIR, str(folder)] + [repr(v) for v in TRUTH], check=True, stdout=subprocess.DEVNULL)
    return str(folder / "parent.pcd"), str(folder / "child.pcd"), folder


def test_one_source_for_both_inputs_is_refused_at_once(sim_pcds):
    parent, _, _ = sim_pcds
    for arguments, line in [
            ([parent, parent], "ostrel_calibrate: PARENT.pcd and CHILD.pcd are both %s: a sensor cannot be "
                               "calibrated against itself (see --help)\n" % parent),
            (["--bag", parent, "--parent-topic", "/a", "--child-topic", "/a"],
             "ostrel_calibrate: --parent-topic and --child-topic are both /a: a sensor cannot be calibrated against "
             "itself (see --help)\n")]:
        done = run(*arguments)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", line)


def test_swapped_parent_and_child_are_asked_about_once(sim_pcds):
    parent, child, _ = sim_pcds
    done = run("--ndt-iterations", "2", "--voxel-size", "1", child, parent)
    assert done.returncode in (0, 2), done.stderr
    swapped = [line for line in log_lines(done.stderr, "WARN") if "swapped" in line]
    assert len(swapped) == 1 and swapped[0].startswith("[ostrel] The child cloud (frame 'lidar_child') holds ")
    straight = run("--ndt-iterations", "2", "--voxel-size", "1", parent, child)
    assert not [line for line in log_lines(straight.stderr, "WARN") if "swapped" in line]


def test_a_failed_calibration_from_no_guess_advises_the_search(sim_pcds):
    parent, _, folder = sim_pcds
    # A child of points strewn at random: no guess and no search could place it.
    rng = np.random.default_rng(2)
    noise = write_pcd(folder / "noise.pcd", np.hstack([rng.uniform(-20, 20, (3000, 3)), np.ones((3000, 1))]))
    small_parent = write_pcd(folder / "small_parent.pcd", read_pcd(parent)[::8])
    done = run("--ndt-iterations", "5", small_parent, noise)
    assert done.returncode == 2, done.stderr
    advice = [line for line in done.stderr.splitlines() if line.startswith("  what usually helps: ")]
    assert advice and advice[0].startswith("  what usually helps: no initial guess was given (x ... yaw all 0): let "
                                           "the mounting be searched for with auto_guess:=true (--auto-guess "
                                           "offline)")
