"""Several scenes of one rig calibrated together by the real command: PCD pairs (--scene) and recordings (--bag again)."""
import os
import re
import subprocess

import numpy as np
import pytest
import yaml

from rosharness import apply, make_cloud_msg, transform_matrix

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)
GUESS = (1.25, -0.35, 0.3, 0.02, -0.03, 0.2)   # 5 cm off along x and y: what a free axis keeps
GUESS_OPTIONS = [arg for name, value in zip(("x", "y", "z", "roll", "pitch", "yaw"), GUESS)
                 for arg in ("--" + name, repr(value))]
PARENT_TOPIC, CHILD_TOPIC = "/rig/parent/points", "/rig/child/points"


def run(*args):
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=os.environ.get("TMPDIR", "/tmp"))
    return subprocess.run([CALIBRATE] + [str(arg) for arg in args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=600)


def corridor(along, shift, seed):
    """Ground, two walls and a sloping kerb, all running along `along` ("x" or "y"): nothing pins a
    sensor along the corridor but its ends; `shift` moves it sideways, another scene of the same kind."""
    def plane(origin, u, v, nu, nv):
        a, b = np.meshgrid(np.linspace(0, 1, nu), np.linspace(0, 1, nv))
        return np.asarray(origin) + a.reshape(-1, 1) * np.asarray(u) + b.reshape(-1, 1) * np.asarray(v)

    length, half_width, height = 30.0, 3.0, 3.0
    points = np.vstack([plane((-length, -half_width, 0), (2 * length, 0, 0), (0, 2 * half_width, 0), 240, 24),
                        plane((-length, -half_width, 0), (2 * length, 0, 0), (0, 0, height), 240, 12),
                        plane((-length, half_width, 0), (2 * length, 0, 0), (0, 0, height), 240, 12),
                        plane((-length, -half_width, 0), (2 * length, 0, 0), (0, 1.2, 1.2), 240, 6)])
    points[:, 1] += shift
    if along == "y":
        points = points[:, [1, 0, 2]]
    return points + np.random.default_rng(seed).normal(0, 0.003, points.shape)


SCENES = {"along x": ("x", 0.0), "along y": ("y", 0.0), "along x, 8 m aside": ("x", 8.0)}


def write_pcd(path, xyz):
    xyzi = np.hstack([xyz, np.ones((len(xyz), 1))]).astype(np.float32)
    header = ("VERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH %d\nHEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA binary\n" % (len(xyzi), len(xyzi)))
    with open(path, "wb") as pcd:
        pcd.write(header.encode() + xyzi.tobytes())
    return str(path)


@pytest.fixture(scope="module")
def scene_pcds(tmp_path_factory):
    """Each scene as a parent and a child PCD file, the child seen from TRUTH."""
    folder = tmp_path_factory.mktemp("scenes")
    to_child = np.linalg.inv(transform_matrix(*TRUTH))
    pairs = {}
    for index, (name, (along, shift)) in enumerate(SCENES.items()):
        pairs[name] = (write_pcd(folder / ("parent_%d.pcd" % index), corridor(along, shift, 2 * index)),
                       write_pcd(folder / ("child_%d.pcd" % index),
                                 apply(to_child, corridor(along, shift, 2 * index + 1))))
    return pairs


def bounds_of(result_file):
    uncertainty = yaml.safe_load(result_file.read_text())["uncertainty"]
    return np.array([uncertainty[axis] for axis in ("x_cm", "y_cm", "z_cm")])


# Scenes given together: whether they pass, and the axis the failing ones leave free.
TOGETHER = [
    (["along x"], "along x"),
    (["along y"], "along y"),
    (["along x", "along x, 8 m aside"], "along x"),   # two scenes, both free along x: still not pinned
    (["along x", "along y"], None),
]


@pytest.mark.parametrize("names, free", TOGETHER, ids=[" + ".join(case[0]) for case in TOGETHER])
def test_scenes_together_pin_what_each_leaves_free(scene_pcds, tmp_path, names, free):
    result_file = tmp_path / "result.yaml"
    scenes = [arg for name in names[1:] for arg in ["--scene", *scene_pcds[name]]]
    done = run(*GUESS_OPTIONS, "--result-file", result_file, *scene_pcds[names[0]], *scenes)
    assert done.returncode == (2 if free else 0), done.stderr
    assert "refined from the mean on %d scene%s:" % (len(names), "s" if len(names) > 1 else "") in done.stderr
    assert "from 101 pairs" in done.stderr
    if free:
        assert "fails: nothing both sensors see pins the child " + free in done.stderr
        return
    assert "passes: pinned by 2 scenes together: the judged pair leaves it free" in done.stderr
    answer = np.array(yaml.safe_load(result_file.read_text())["matrix"])
    assert np.linalg.norm(answer[:3, 3] - transform_matrix(*TRUTH)[:3, 3]) < 0.005, answer
    # Each scene alone bounds the child no tighter than both together.
    together = bounds_of(result_file)
    for name in names:
        alone_file = tmp_path / "alone.yaml"
        assert run(*GUESS_OPTIONS, "--result-file", alone_file, *scene_pcds[name]).returncode == 2
        assert np.all(together <= bounds_of(alone_file) + 1e-9), (name, together, bounds_of(alone_file))
        assert np.any(together < bounds_of(alone_file)), (name, together, bounds_of(alone_file))


def write_bag(path, scene, pairs, child_frame="lidar_child", start=1000.0):
    import rosbag
    along, shift = SCENES[scene]
    to_child = np.linalg.inv(transform_matrix(*TRUTH))
    rng = np.random.default_rng(7)
    parent, child = corridor(along, shift, 0), apply(to_child, corridor(along, shift, 1))
    with rosbag.Bag(str(path), "w") as bag:
        for index in range(pairs):
            stamp = start + 0.1 * index
            for topic, points, frame, at in ((PARENT_TOPIC, parent, "lidar_parent", stamp),
                                             (CHILD_TOPIC, child, child_frame, stamp + 0.02)):
                msg = make_cloud_msg(points + rng.normal(0, 0.002, points.shape), frame, at)
                bag.write(topic, msg, t=msg.header.stamp)
    return str(path)


@pytest.fixture(scope="module")
def scene_bags(tmp_path_factory):
    """Two recordings of the rig standing in two corridors, a third whose child is another sensor, all
    of them short: half the pairs each, stamped alike, as two runs of one recorder."""
    folder = tmp_path_factory.mktemp("bags")
    return {"along x": write_bag(folder / "x.bag", "along x", 51),
            "along y": write_bag(folder / "y.bag", "along y", 50),
            "other child": write_bag(folder / "other.bag", "along y", 50, child_frame="lidar_rear")}


def bag_run(*bags_and_options):
    return run(*GUESS_OPTIONS, "--parent-topic", PARENT_TOPIC, "--child-topic", CHILD_TOPIC, *bags_and_options)


def test_recordings_of_two_scenes_calibrate_together(scene_bags, tmp_path):
    result_file = tmp_path / "result.yaml"
    done = bag_run("--bag", scene_bags["along x"], "--bag", scene_bags["along y"], "--result-file", result_file)
    assert done.returncode == 0, done.stderr
    assert "refined from the mean on 2 scenes:" in done.stderr and "passes: pinned by 2 scenes together" in done.stderr
    answer = np.array(yaml.safe_load(result_file.read_text())["matrix"])
    assert np.linalg.norm(answer[:3, 3] - transform_matrix(*TRUTH)[:3, 3]) < 0.005, answer
    # One of them alone holds too few pairs, and says how many it has.
    alone = bag_run("--bag", scene_bags["along x"])
    assert alone.returncode == 1 and "holds 51 usable pairs" in alone.stderr, alone.stderr


# Several scenes that are not of one child, or not given as scenes: refused before any calibration.
REFUSED = [
    ("other sensor", ["--bag", "{along x}", "--bag", "{other child}"],
     r"\S+other\.bag names its clouds 'lidar_parent' and 'lidar_rear', \S+x\.bag 'lidar_parent' and 'lidar_child': "
     r"several recordings are calibrated together only as scenes of one rig"),
    ("one recording twice", ["--bag", "{along x}", "--bag", "{along x}"],
     r"recording \S+x\.bag is given twice: every scene needs a recording of its own \(see --help\)"),
    ("all", ["--bag", "{along x}", "--bag", "{along y}", "--all"],
     r"--all goes through one recording: with several, each gives its share of the pairs \(see --help\)"),
    ("scene with a bag", ["--bag", "{along x}", "--scene", "{along x}", "{along y}"],
     r"--scene adds PCD pairs, --bag recordings: give more recordings with --bag \(see --help\)"),
    ("scene of one file", ["--bag", "{along x}", "--scene", "{along x}"],
     r"--scene needs two files: --scene PARENT\.pcd CHILD\.pcd \(see --help\)"),
]


@pytest.mark.parametrize("arguments, line", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_scenes_that_are_not_of_one_child_are_refused(scene_bags, arguments, line):
    done = bag_run(*[argument.format(**scene_bags) for argument in arguments])
    assert done.returncode == 1, done.stderr
    assert re.search(r"ostrel_calibrate: " + line + "\n", done.stderr), done.stderr
