"""A rig of several children standing in several places, calibrated by the real ostrel_calibrate from PCD files
(--scene with a file per child) and from recordings (--bag again): the simulated near-field hall rig, moved along
the hall (free along its length) and turned across it (free across the car)."""
import os
import re
import subprocess

import numpy as np
import pytest
import yaml

from rosharness import make_cloud_msg, rotation_angle_deg, transform_matrix

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_RIG = os.environ.get("OSTREL_SIM_RIG", "")
calibrations = pytest.mark.skipif(os.environ.get("OSTREL_HEAVY_TESTS", "") == "0",
                                  reason="OSTREL_HEAVY_TESTS=0 runs no calibration")
CHILDREN = ("front_right", "rear_right")
# Where the rig stands, from where the hall layout stands it (x, y along the car, yaw): there; 6 m back along the hall,
# where nothing ahead of the front right pins it along the hall; turned across the hall, where the hall's length
# runs along the car's y; 10 m back, another place free along the hall.
PLACES = {"here": ("0", "0", "0"), "moved": ("-6", "0", "0"), "turned": ("-5", "0.5", "1.5708"), "further": ("-10", "0", "0")}
OFF = (0.03, -0.03, 0.03, np.radians(0.5), -np.radians(0.5), np.radians(0.5))


def run(*args):
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=os.environ.get("TMPDIR", "/tmp"))
    env.pop("ROSCONSOLE_FORMAT", None)
    return subprocess.run([CALIBRATE] + [str(arg) for arg in args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=900)


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    """{place: folder} of the hall rig cast in each place, and the children's truth (the same in all)."""
    folders, truth = {}, {}
    for name, stand in PLACES.items():
        folder = tmp_path_factory.mktemp(name)
        done = subprocess.run([SIM_RIG, str(folder), "--near-field", "--stand", *stand], stdout=subprocess.PIPE,
                              universal_newlines=True)
        assert done.returncode == 0
        folders[name] = folder
        with open(os.path.join(str(folder), "truth.txt")) as lines:
            truth = {words[0]: tuple(float(word) for word in words[1:]) for words in map(str.split, lines)}
    return folders, truth


def rig_file(folder, truth, source, children=CHILDREN):
    """A rig file of `children`, each guessed 3 cm and 0.5 deg off its truth; `source(frame)` its file or topic line."""
    path = folder / "rig.yaml"
    path.write_text("children:\n" + "".join(
        "  - %s\n    guess: [%s]\n" % (source(frame), ", ".join("%.6f" % (value + delta) for value, delta
                                                               in zip(truth[frame], OFF))) for frame in children))
    return path


def verdicts(stderr):
    return re.findall(r"^Calibration complete: (PASS|FAIL)$", stderr, re.M)


def check_children(saved, truth, expected):
    """Each child's verdict as `expected` has it: "pass" (by the places together, within its 95 % bounds of the
    truth on every axis of the translation), "joint" (by the rig, within 1 cm) or the axis its places leave free."""
    assert [child["child_frame"] for child in saved["children"]] == list(expected)
    for child, frame in zip(saved["children"], expected):
        reasons = child["verdict"]["reasons"]
        if expected[frame] not in ("pass", "joint"):
            assert child["verdict"]["pass"] is False, (frame, reasons)
            assert any(re.search(r"pins? the child along " + expected[frame], reason) for reason in reasons), reasons
            continue
        assert child["verdict"]["pass"] is True, (frame, reasons)
        miss = np.array(child["matrix"])[:3, 3] - transform_matrix(*truth[frame])[:3, 3]
        bounds = np.array([child["uncertainty"][axis] for axis in ("x_cm", "y_cm", "z_cm")])
        if expected[frame] == "pass":
            assert np.all(100 * np.abs(miss) <= bounds), (frame, 100 * miss, bounds)
        else:  # the rig's joint answer: within what the rig is asked to pin a child to
            assert 100 * np.linalg.norm(miss) < 1.0, (frame, 100 * miss)
        turn = rotation_angle_deg(np.array(child["matrix"])[:3, :3], transform_matrix(*truth[frame])[:3, :3])
        assert turn < 0.1, (frame, turn)


# The places given together (the first as the first scene), and what becomes of each child.
TOGETHER = [
    (["moved"], {"front_right": "x", "rear_right": "pass"}),
    (["turned"], {"front_right": "y", "rear_right": "y"}),
    (["moved", "turned"], {"front_right": "pass", "rear_right": "pass"}),
    # Both free along the hall: still free (the roof sees the hall alike from both, and one scene is kept).
    (["moved", "further"], {"front_right": "x", "rear_right": "pass"}),
]


@calibrations
@pytest.mark.parametrize("names, expected", TOGETHER, ids=[" + ".join(case[0]) for case in TOGETHER])
def test_places_of_a_rig_pin_together_what_each_leaves_free(places, tmp_path, names, expected):
    folders, truth = places
    first = folders[names[0]]
    rig = rig_file(tmp_path, truth, lambda frame: "file: %s" % (first / (frame + ".pcd")))
    scenes = [arg for name in names[1:]
              for arg in ["--scene", folders[name] / "roof.pcd", *[folders[name] / (frame + ".pcd")
                                                                   for frame in CHILDREN]]]
    result = tmp_path / "result.yaml"
    done = run("--rig", rig, first / "roof.pcd", *scenes, "--parent-frame", "roof", "--threads", 2,
               "--result-file", result)
    passing = all(value == "pass" for value in expected.values())
    assert done.returncode == (0 if passing else 2), done.stderr
    assert verdicts(done.stderr) == ["PASS" if expected[frame] == "pass" else "FAIL" for frame in CHILDREN]
    saved = yaml.safe_load(result.read_text())
    check_children(saved, truth, expected)
    if names == ["moved", "turned"]:
        # Each child is refined on both places; the front right passes by them together only.
        assert done.stderr.count("refined from the mean on 2 scenes:") == len(CHILDREN), done.stderr
        assert saved["children"][0]["verdict"]["reasons"][0].startswith("pinned by 2 scenes together: "), saved
    # The joint solve is over whatever edges the places give; its entry is in the result whatever the verdicts.
    assert "Joint solve (parent fixed, " in done.stderr
    assert all("joint" in child for child in saved["children"])


@calibrations
def test_an_edge_of_two_places_closes_its_loop_and_joins_the_joint_solve(places, tmp_path):
    """The front corners here and moved back along the hall: their edge is measured in both places (their views
    look alike in both, so one is refined), closes its loop through the roof, and is one of the joint solve's
    three edges; the front right, free along the hall in both places, is pinned by the rig through the front left."""
    folders, truth = places
    children = ("front_left", "front_right")
    rig = rig_file(tmp_path, truth, lambda frame: "file: %s" % (folders["here"] / (frame + ".pcd")), children)
    result = tmp_path / "result.yaml"
    done = run("--rig", rig, folders["here"] / "roof.pcd", "--scene", folders["moved"] / "roof.pcd",
               *[folders["moved"] / (frame + ".pcd") for frame in children], "--parent-frame", "roof", "--threads", 2,
               "--result-file", result)
    assert done.returncode == 0, done.stderr
    assert re.search(r"^Edge front_left - front_right\n  each observes \d+ % and \d+ % of the other's points \(the "
                     r"mean of 2 scenes, refined on 1: the others look alike\); 95 % bounds: ", done.stderr, re.M)
    saved = yaml.safe_load(result.read_text())
    check_children(saved, truth, {"front_left": "pass", "front_right": "joint"})
    assert saved["children"][1]["verdict"]["reasons"][0].startswith("pinned by the rig through front_left: ")
    assert [loop["frames"] for loop in saved["loops"]] == [["roof", "front_left", "front_right", "roof"]]
    assert saved["loops"][0]["closes"] and saved["loops"][0]["translation_cm"] < 1.0, saved["loops"]
    assert "Joint solve (parent fixed, 3 edges):" in done.stderr


def read_pcd(path):
    """The x, y, z of a binary PCD file of x y z intensity floats, as the simulator writes them."""
    with open(str(path), "rb") as pcd:
        data = pcd.read()
    end = data.index(b"DATA binary\n") + len(b"DATA binary\n")
    return np.frombuffer(data[end:], dtype=np.float32).reshape(-1, 4)[:, :3]


def write_place_bag(path, folder, pairs, frames=None):
    """A recording of the rig standing in one place: the roof and each child's cloud, `pairs` times, 10 Hz."""
    import rosbag
    frames = frames or {frame: frame for frame in CHILDREN}
    clouds = {"roof": read_pcd(folder / "roof.pcd")}
    clouds.update({frame: read_pcd(folder / (frame + ".pcd")) for frame in CHILDREN})
    with rosbag.Bag(str(path), "w") as bag:
        for index in range(pairs):
            stamp = 1000.0 + 0.1 * index
            message = make_cloud_msg(clouds["roof"], "roof", stamp, layout="xyzi16")
            bag.write("/roof/points", message, t=message.header.stamp)
            for frame in CHILDREN:
                message = make_cloud_msg(clouds[frame], frames[frame], stamp + 0.02, layout="xyzi16")
                bag.write("/%s/points" % frame, message, t=message.header.stamp)
    return str(path)


@pytest.fixture(scope="module")
def place_bags(places, tmp_path_factory):
    folders, _ = places
    folder = tmp_path_factory.mktemp("bags")
    return {"moved": write_place_bag(folder / "moved.bag", folders["moved"], 51),
            "turned": write_place_bag(folder / "turned.bag", folders["turned"], 50),
            "short": write_place_bag(folder / "short.bag", folders["moved"], 5),
            "renamed": write_place_bag(folder / "renamed.bag", folders["turned"], 5,
                                       {"front_right": "front_right", "rear_right": "rear_far"})}


def bag_rig(tmp_path, truth):
    return rig_file(tmp_path, truth, lambda frame: "topic: /%s/points" % frame)


@calibrations
def test_recordings_of_two_places_calibrate_every_child_together(places, place_bags, tmp_path):
    _, truth = places
    result = tmp_path / "result.yaml"
    done = run("--rig", bag_rig(tmp_path, truth), "--bag", place_bags["moved"], "--bag", place_bags["turned"],
               "--parent-topic", "/roof/points", "--threads", 2, "--result-file", result)
    assert done.returncode == 0, done.stderr
    assert verdicts(done.stderr) == ["PASS", "PASS"]
    assert done.stderr.count("refined from the mean on 2 scenes:") == 2, done.stderr
    check_children(yaml.safe_load(result.read_text()), truth, {"front_right": "pass", "rear_right": "pass"})


# Recordings that are not several places of one rig, or that hold too few pairs: refused before any child is
# calibrated, each recording's count said.
REFUSED = [
    ("other sensor", ["{moved}", "{renamed}"],
     r"\S+renamed\.bag names the clouds of /roof/points and /rear_right/points 'roof' and 'rear_far', \S+moved\.bag "
     r"'roof' and 'rear_right': several recordings are calibrated together only as scenes of one rig"),
    ("too few", ["{turned}"],
     r"\S+turned\.bag: the bag holds 50 usable pairs of /roof/points and /front_right/points; 101 are needed"),
    ("too few together", ["{turned}", "{short}"],
     r"the recordings hold too few usable pairs of /roof/points and /front_right/points together \(\S+turned\.bag "
     r"50, \S+short\.bag 5\); 101 are needed"),
    ("one twice", ["{moved}", "{moved}"],
     r"recording \S+moved\.bag is given twice: every scene needs a recording of its own \(see --help\)"),
]


@pytest.mark.parametrize("bags, line", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_recordings_that_are_not_places_of_one_rig_are_refused(places, place_bags, tmp_path, bags, line):
    _, truth = places
    arguments = [arg for bag in bags for arg in ("--bag", bag.format(**place_bags))]
    done = run("--rig", bag_rig(tmp_path, truth), *arguments, "--parent-topic", "/roof/points")
    assert done.returncode == 1, done.stderr
    assert re.search(r"ostrel_calibrate: " + line + "\n", done.stderr), done.stderr
    assert "Child 1 of 2" not in done.stderr


def test_scenes_of_a_rig_need_a_file_per_child(places, tmp_path):
    folders, truth = places
    first, other = folders["moved"], folders["turned"]
    rig = rig_file(tmp_path, truth, lambda frame: "file: %s" % (first / (frame + ".pcd")))
    done = run("--rig", rig, first / "roof.pcd", "--scene", other / "roof.pcd", other / "front_right.pcd")
    assert done.returncode == 1, done.stderr
    assert re.search(r"ostrel_calibrate: --scene \S+roof\.pcd \S+front_right\.pcd: 2 files for the parent and 2 "
                     r"children: give the parent's file, then one per child in the children's order \(see --help\)\n",
                     done.stderr), done.stderr
    done = run("--rig", rig, first / "roof.pcd", "--scene", other / "roof.pcd", other / "front_right.pcd",
               other / "front_right.pcd")
    assert done.returncode == 1, done.stderr
    assert "hold the same bytes: every child needs a cloud of its own" in done.stderr, done.stderr
