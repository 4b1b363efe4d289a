"""ostrel_calibrate with several children, as a user runs it: a simulated car and, where they lie beside the
project, the real roof-plus-sides rigs."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest
import yaml

from rosharness import (apply, assert_tool_refuses, make_cloud_msg, report_matrix, rotation_angle_deg, split_report,
                        split_rig_report, structured_scene, transform_matrix)

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_RIG = os.environ.get("OSTREL_SIM_RIG", "")
RIGS = os.environ.get("OSTREL_RIGS_DIR", "")
# How much runs: OSTREL_HEAVY_TESTS=1 both real scenes, unset the first, 0 (the sanitizer build) only the refusals.
LOAD = os.environ.get("OSTREL_HEAVY_TESTS", "")
calibrations = pytest.mark.skipif(LOAD == "0", reason="OSTREL_HEAVY_TESTS=0 runs no calibration")
CORNERS = ("front_left", "front_right", "rear_left", "rear_right")


def run(*args):
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=os.environ.get("TMPDIR", "/tmp"))
    env.pop("ROSCONSOLE_FORMAT", None)
    return subprocess.run([CALIBRATE] + [str(arg) for arg in args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=900)


def completion_blocks(stderr):
    """[(verdict, lines)] of every "Calibration complete" block, in order."""
    blocks = re.findall(r"^Calibration complete: (PASS|FAIL)\n((?:  .*\n)*)", stderr, re.M)
    return [(verdict, body.splitlines()) for verdict, body in blocks]


def misses(matrix, truth):
    expected = transform_matrix(*truth)
    return 100 * np.linalg.norm(matrix[:3, 3] - expected[:3, 3]), rotation_angle_deg(matrix[:3, :3], expected[:3, :3])


def simulate(folder, *args):
    done = subprocess.run([SIM_RIG, str(folder)] + list(args), stdout=subprocess.PIPE, universal_newlines=True)
    assert done.returncode == 0
    truth = {}
    with open(os.path.join(str(folder), "truth.txt")) as lines:
        for line in lines:
            words = line.split()
            truth[words[0]] = tuple(float(word) for word in words[1:])
    return truth


@pytest.fixture(scope="module")
def car(tmp_path_factory):
    folder = tmp_path_factory.mktemp("car")
    truth = simulate(folder)
    result = folder / "rig.yaml"
    files = [folder / (frame + ".pcd") for frame in CORNERS]
    done = run(folder / "roof.pcd", *files, "--parent-frame", "roof", "--auto-guess", "--threads", 2,
               "--result-file", result)
    return truth, done, yaml.safe_load(result.read_text())


@calibrations
def test_every_corner_of_the_simulated_car_is_found_with_no_guess(car):
    truth, done, saved = car
    assert done.returncode == 0, done.stderr
    reports = split_rig_report(done.stdout)
    assert [os.path.basename(source) for source in reports] == [frame + ".pcd" for frame in CORNERS]
    blocks = completion_blocks(done.stderr)
    assert [verdict for verdict, _ in blocks] == ["PASS"] * 4
    for (source, report), frame in zip(reports.items(), CORNERS):
        assert sorted(report) == list(range(101)), source
        cm, deg = misses(report_matrix(report[100]), truth[frame])
        assert cm < 2.0 and deg < 0.2, (frame, cm, deg)
    # The result file: one entry per child with the single-child fields, then the loops.
    assert [child["child_frame"] for child in saved["children"]] == list(CORNERS)
    for child, frame in zip(saved["children"], CORNERS):
        assert child["parent_frame"] == "roof" and child["verdict"]["pass"] is True
        assert child["spread"]["trustworthy"] is True
        assert "static_transform_publisher" in child["launch"] and child["launch"].endswith(" roof %s\"/>" % frame)
        cm, deg = misses(np.array(child["matrix"]), truth[frame])
        assert cm < 2.0 and deg < 0.2, (frame, cm, deg)
        joint_cm, joint_deg = misses(np.array(child["joint"]["matrix"]), truth[frame])
        assert joint_cm < 2.0 and joint_deg < 0.3, (frame, joint_cm, joint_deg)
    loops = saved["loops"]
    assert loops and all(loop["frames"][0] == loop["frames"][3] == "roof" for loop in loops)
    assert all(loop["closes"] and loop["translation_cm"] < 1.0 for loop in loops), loops
    assert any(loop["translation_cm"] < 1.0 and loop["rotation_deg"] < 0.1 for loop in loops), loops


@calibrations
def test_the_loops_follow_the_completion_blocks(car):
    _, done, saved = car
    tail = done.stderr[done.stderr.rindex("Calibration complete: "):]
    loops = tail[tail.index("Loops (from the pairwise registrations, before the joint solve):\n"):]
    listed = re.findall(r"^  roof -> (\w+) -> (\w+) -> roof: ([\d.]+) cm, ([\d.]+) deg, (closes|OPEN)", loops, re.M)
    assert [(a, b) for a, b, *_ in listed] == [tuple(loop["frames"][1:3]) for loop in saved["loops"]]
    assert "Joint solve (parent fixed, " in loops


@calibrations
def test_children_side_by_side_show_one_progress_line_for_the_rig(car):
    """Two at a time, the four children's progress is one line for the rig, written by the first child not yet
    done; each later child's own lines stay in its block, as they are when it runs alone."""
    _, done, _ = car
    before_edges = done.stderr[:done.stderr.index("\nEdge ")]
    rig_lines = re.findall(r"^pair (\d+) of 404, [\d.]+ s elapsed, about [\d.]+ s remaining$", before_edges, re.M)
    counts = [int(count) for count in rig_lines]
    assert counts == sorted(set(counts)) and counts[-1] == 404 and len(counts) >= 8, counts
    blocks = re.split(r"^Child \d of 4: .*\n", before_edges, flags=re.M)[1:]
    own = [re.findall(r"^pair (\d+) of 101, ", block, re.M) for block in blocks]
    assert own[0] == [] and all(lines and lines[-1] == "101" for lines in own[1:]), own


@calibrations
@pytest.mark.parametrize("corner", ["front_left", "rear_right"])
def test_children_side_by_side_report_as_each_alone(car, corner):
    """The children are calibrated side by side; each one's report, byte for byte, and its answer are those
    of the same child calibrated alone on as many threads, and its lines come in the children's order."""
    _, done, _ = car
    folder = os.path.dirname(next(iter(split_rig_report(done.stdout))))
    alone = run(os.path.join(folder, "roof.pcd"), os.path.join(folder, corner + ".pcd"), "--parent-frame", "roof",
                "--child-frame", corner, "--auto-guess", "--threads", 2)
    assert alone.returncode == 0, alone.stderr
    sections = re.split(r"^=== child \d+ of 4: .* ===\n", done.stdout, flags=re.M)[1:]
    assert sections[CORNERS.index(corner)] == alone.stdout
    # Each child's header line on standard error, in order, before its own search.
    headers = re.findall(r"^Child (\d) of 4: .*\n(Mounting search: .*)$", done.stderr, re.M)
    assert [int(number) for number, _ in headers] == [1, 2, 3, 4]
    search = re.search(r"^(Mounting search: [^(]*)", alone.stderr, re.M).group(1)
    assert headers[CORNERS.index(corner)][1].startswith(search)


@calibrations
def test_a_child_from_another_scene_fails_and_the_others_still_pass(tmp_path):
    truth = simulate(tmp_path, "--elsewhere", "rear_left")
    files = [tmp_path / (frame + ".pcd") for frame in ("front_left", "front_right", "rear_left")]
    result = tmp_path / "rig.yaml"
    done = run(tmp_path / "roof.pcd", *files, "--auto-guess", "--threads", 2, "--result-file", result)
    assert done.returncode == 2, done.stderr
    assert [verdict for verdict, _ in completion_blocks(done.stderr)] == ["PASS", "PASS", "FAIL"]
    saved = yaml.safe_load(result.read_text())
    assert [child["verdict"]["pass"] for child in saved["children"]] == [True, True, False]
    assert [child["spread"]["trustworthy"] for child in saved["children"]] == [True, True, False]
    for child in saved["children"][:2]:
        cm, deg = misses(np.array(child["matrix"]), truth[child["child_frame"]])
        assert cm < 2.0 and deg < 0.2
    # No loop runs through the child that failed against the parent.
    assert all("rear_left" not in loop["frames"] for loop in saved["loops"])


@calibrations
def test_near_field_corners_the_rig_pins_pass_and_the_one_nothing_pins_fails(tmp_path):
    """The hall leaves the rear domes free along its length. The front ones pass against the roof alone; the
    rear left, which shares the left side with the front left, passes with the joint answer as the rig pins it
    through the front left; the rear right shares almost nothing with a neighbour, so nothing pins it and it
    fails."""
    truth = simulate(tmp_path, "--near-field")
    off = (0.03, -0.03, 0.03, np.radians(0.5), -np.radians(0.5), np.radians(0.5))
    rig = write_rig(tmp_path, "children:\n" + "".join(
        "  - file: %s.pcd\n    guess: [%s]\n" % (frame, ", ".join("%.6f" % (value + delta) for value, delta
                                                                    in zip(truth[frame], off))) for frame in CORNERS))
    result = tmp_path / "result.yaml"
    done = run("--rig", rig, tmp_path / "roof.pcd", "--parent-frame", "roof", "--threads", 2, "--result-file", result)
    assert done.returncode == 2, done.stderr
    assert [verdict for verdict, _ in completion_blocks(done.stderr)] == ["PASS", "PASS", "PASS", "FAIL"]
    saved = yaml.safe_load(result.read_text())
    for child in saved["children"]:
        frame = child["child_frame"]
        reasons = child["verdict"]["reasons"]
        if frame == "rear_right":
            assert not any("pinned by the rig" in reason for reason in reasons), reasons
            # The probe says so; the refinement's bounds may not, where it ran to the end of the hall.
            assert any(re.search(r"pins? the child along x", reason) for reason in reasons), reasons
            continue
        cm, deg = misses(np.array(child["matrix"]), truth[frame])
        assert cm < 1.0 and deg < 0.1, (frame, cm, deg)
        pinned_by_the_rig = reasons[0].startswith("pinned by the rig through front_left: ")
        assert pinned_by_the_rig == (frame == "rear_left"), reasons
        if pinned_by_the_rig:
            assert child["matrix"] == child["joint"]["matrix"]
    assert all(loop["frames"][1:3] == ["front_left", "front_right"] and loop["closes"] for loop in saved["loops"])


def real_scenes():
    """{"left": folder, "right": folder} of each scene beside the project, its roof the same in both: the first
    scene, or every one with OSTREL_HEAVY_TESTS=1."""
    folders = sorted(os.listdir(RIGS)) if RIGS and os.path.isdir(RIGS) else []
    scenes = [{"left": os.path.join(RIGS, name), "right": os.path.join(RIGS, name[:-len("left")] + "right")}
              for name in folders if name.endswith("_top_left") and name[:-len("left")] + "right" in folders]
    return scenes if LOAD == "1" else scenes[:1]


def scene_id(sides):
    return "recorded" if sides is None else "recorded_" + os.path.basename(sides["left"]).split("_")[-3]


@calibrations
@pytest.mark.parametrize("sides", real_scenes() or [pytest.param(None, marks=pytest.mark.skip("no real rigs"))],
                         ids=scene_id)
def test_real_roof_and_two_sides_match_their_single_child_runs(tmp_path, sides):
    parent = os.path.join(sides["left"], "parent.pcd")
    rig = tmp_path / "rig.yaml"
    guesses = {}
    with open(rig, "w") as out:
        out.write("# the roof and its two side LiDARs\nchildren:\n")
        for side, folder in sides.items():
            with open(os.path.join(folder, "guess.txt")) as guess:
                guesses[side] = guess.read().split()
            out.write("  - file: %s\n    frame: %s\n    guess: [%s]\n"
                      % (os.path.join(folder, "child.pcd"), side, ", ".join(guesses[side])))
    done = run("--rig", rig, parent, "--parent-frame", "top", "--threads", 2)
    assert done.returncode == 0, done.stderr
    assert [verdict for verdict, _ in completion_blocks(done.stderr)] == ["PASS", "PASS"]
    for side, report in zip(sides, split_rig_report(done.stdout).values()):
        alone = run(parent, os.path.join(sides[side], "child.pcd"), "--threads", 2,
                    *[arg for name, value in zip(("x", "y", "z", "roll", "pitch", "yaw"), guesses[side])
                      for arg in ("--" + name, value)])
        assert alone.returncode == 0, alone.stderr
        single = report_matrix(split_report(alone.stdout)[100])
        rig_matrix = report_matrix(report[100])
        assert 100 * np.linalg.norm(single[:3, 3] - rig_matrix[:3, 3]) < 1.0
        assert rotation_angle_deg(single[:3, :3], rig_matrix[:3, :3]) < 0.1


BAG_CHILDREN = {"/left/points": (0.3, 0.9, -0.4, 0.02, 0.3, 1.4),
                "/right/points": (0.2, -0.8, -0.35, -0.01, 0.25, -1.5)}


@calibrations
def test_a_bag_with_a_topic_per_child(tmp_path):
    import rosbag
    points = structured_scene(5, spacing=1.0)
    with rosbag.Bag(str(tmp_path / "rig.bag"), "w") as bag:
        for index in range(101):
            stamp = 1000.0 + 0.1 * index
            message = make_cloud_msg(points, "top", stamp)
            bag.write("/top/points", message, t=message.header.stamp)
            for topic, truth in BAG_CHILDREN.items():
                child = make_cloud_msg(apply(np.linalg.inv(transform_matrix(*truth)), points), topic.split("/")[1],
                                       stamp + 0.02)
                bag.write(topic, child, t=child.header.stamp)
    rig = write_rig(tmp_path, "children:\n" + "".join(
        "  - topic: %s\n    guess: [%s]\n" % (topic, ", ".join(str(value + 0.03) for value in truth))
        for topic, truth in BAG_CHILDREN.items()))
    result = tmp_path / "result.yaml"
    done = run("--rig", rig, "--bag", tmp_path / "rig.bag", "--parent-topic", "/top/points", "--threads", 2,
               "--result-file", result)
    assert done.returncode in (0, 2), done.stderr
    reports = split_rig_report(done.stdout)
    assert list(reports) == list(BAG_CHILDREN)
    saved = yaml.safe_load(result.read_text())
    assert [child["child_frame"] for child in saved["children"]] == ["left", "right"]
    for (topic, truth), report in zip(BAG_CHILDREN.items(), reports.values()):
        assert sorted(report) == list(range(101))
        assert report[99][2] == "transformation from %s to top" % topic.split("/")[1]
        cm, deg = misses(report_matrix(report[100]), truth)
        assert cm < 2.0 and deg < 0.2, (topic, cm, deg)


def write_rig(folder, text):
    path = folder / "rig.yaml"
    path.write_text(text)
    return path


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    simulate(folder)
    return folder


REFUSALS = [
    # Several recordings are places of the whole rig, each one of its own, each giving its share of the pairs.
    ("--bag a.bag --bag a.bag --parent-topic /p --child-topic /c --child-topic /d",
     r"recording a\.bag is given twice: every scene needs a recording of its own"),
    ("--bag a.bag --bag b.bag --parent-topic /p --child-topic /c --child-topic /d --all",
     r"--all goes through one recording: with several, each gives its share of the pairs"),
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd --scene {d}/roof.pcd {d}/front_left.pcd",
     r"--scene {d}/roof\.pcd {d}/front_left\.pcd: 2 files for the parent and 2 children: give the parent's file, "
     r"then one per child in the children's order"),
    ("--bag a.bag --parent-topic /p --parent-topic /q --child-topic /c", r"--parent-topic is given twice; .*"),
    ("--result-file a.yaml --result-file b.yaml {d}/roof.pcd {d}/front_left.pcd", r"--result-file is given twice; .*"),
    ("--x 1 --x 2 {d}/roof.pcd {d}/front_left.pcd", r"--x is given twice; .*"),
    ("--auto-guess --auto-guess {d}/roof.pcd {d}/front_left.pcd", r"--auto-guess is given twice; .*"),
    ("--child-frame a {d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd",
     r"--child-frame given 1 times for 2 child files: name every child, in the files' order, or none"),
    ("--child-frame a --child-frame b {d}/roof.pcd {d}/front_left.pcd",
     r"--child-frame given 2 times for 1 child files: .*"),
    ("{d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd",
     r"several children need a guess each: list them in --rig FILE, or search them with --auto-guess"),
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/front_left.pcd",
     r"child file {d}/front_left\.pcd is given twice: every child needs a file of its own"),
    ("--auto-guess --child-frame a --child-frame a {d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd",
     r"two children are named a: name them with --child-frame"),
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/roof.pcd",
     r"PARENT\.pcd and CHILD\.pcd are both {d}/roof\.pcd: a sensor cannot be calibrated against itself"),
    ("--bag a.bag --parent-topic /p --child-topic /c --child-topic /c --auto-guess",
     r"child topic /c is given twice: every child needs a topic of its own"),
    ("--bag a.bag --parent-topic /p --child-topic /c --child-topic /p --auto-guess",
     r"--parent-topic and --child-topic are both /p: a sensor cannot be calibrated against itself"),
    ("--rig {d}/bad_guess.yaml {d}/roof.pcd", r"{d}/bad_guess\.yaml line 4: guess must be \[x, y, z, roll, pitch, "
                                              r"yaw\]: six finite numbers \(m, rad\) \(see docs/rig\.md\)"),
    ("--rig {d}/no_guess.yaml {d}/roof.pcd",
     r"child {d}/front_left\.pcd has no guess in {d}/no_guess\.yaml: add one, or --auto-guess"),
    ("--rig {d}/no_guess.yaml {d}/roof.pcd {d}/front_left.pcd",
     r"--rig lists the children: --child-topic, --child-frame and child files go without it"),
    ("--rig {d}/no_guess.yaml --bag a.bag --parent-topic /p",
     r"{d}/no_guess\.yaml: every child needs a topic with --bag"),
    # Said before the first child is calibrated.
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/missing.pcd", r"{d}/missing\.pcd: No such file or directory"),
    # A rig file's guess is checked as --x ... --yaw are: 1e39 aborted the refinement.
    ("--rig {d}/far_guess.yaml {d}/roof.pcd", r"{d}/far_guess\.yaml: child {d}/front_right\.pcd: Invalid parameter x: "
                                              r"1e\+39 \(must be between -1000 and 1000 m\)"),
    ("--threads 2 --ndt-threads 8 {d}/roof.pcd {d}/front_left.pcd",
     r"--ndt-threads is given twice \(once as --threads\); only --child-topic and --child-frame are given once per child, "
     r"--bag and --scene once per scene"),
    # Two children reported under one name published two poses for one frame.
    ("--auto-guess --child-frame= --child-frame lidar_child {d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd",
     r"two children are named lidar_child: name them with --child-frame"),
    ("--auto-guess --parent-frame= --child-frame lidar_parent --child-frame b {d}/roof.pcd {d}/front_left.pcd "
     "{d}/front_right.pcd", r"child {d}/front_left\.pcd is named lidar_parent, as the parent is"),
    # A copy of a cloud passed at the pose of the one it was copied from.
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/copy/front_left.pcd",
     r"child files {d}/front_left\.pcd and {d}/copy/front_left\.pcd hold the same bytes: every child needs a cloud "
     r"of its own"),
    ("{d}/roof.pcd {d}/copy/roof.pcd", r"PARENT\.pcd {d}/roof\.pcd and CHILD\.pcd {d}/copy/roof\.pcd hold the same "
                                       r"bytes: a sensor cannot be calibrated against itself"),
    # The result would have replaced an input and ended 0.
    ("--auto-guess --rig {d}/no_guess.yaml {d}/roof.pcd --result-file {d}/no_guess.yaml",
     r"--result-file {d}/no_guess\.yaml is the rig file {d}/no_guess\.yaml, an input: the result would replace "
     r"it; give the result a file of its own"),
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/front_right.pcd --result-file {d}/link.yaml",
     r"--result-file {d}/link\.yaml is the PCD file {d}/front_right\.pcd, an input: .*"),
    ("--auto-guess {d}/roof.pcd {d}/front_left.pcd {d}/not_a_cloud.pcd",
     r"{d}/not_a_cloud\.pcd: not a usable PCD file: no valid header"),
    # Rig files are YAML: a key given twice is refused, not won by one of them; quotes are not part of a name.
    ("--rig {d}/twice.yaml {d}/roof.pcd", r"{d}/twice\.yaml line 3: key 'file' is given twice in one mapping "
                                          r"\(see docs/rig\.md\)"),
    ("--auto-guess --rig {d}/quoted.yaml {d}/roof.pcd", r"two children are named front left: name them with "
                                                        r"--child-frame"),
    ("--rig {d}/not_yaml.yaml {d}/roof.pcd", r"{d}/not_yaml\.yaml line \d+: not YAML: .+ \(see docs/rig\.md\)"),
]


@pytest.mark.parametrize("arguments, line", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_what_cannot_be_meant_is_refused_with_one_line(small, arguments, line):
    write_rig(small, "children:\n  - file: front_left.pcd\n    frame: fl\n    guess: [1, 2, 3]\n").rename(
        small / "bad_guess.yaml")
    write_rig(small, "children:\n  - file: front_left.pcd\n  - file: front_right.pcd\n    guess: [0, 0, 0, 0, 0, 0]\n"
              ).rename(small / "no_guess.yaml")
    write_rig(small, "children:\n  - file: front_left.pcd\n    guess: [0, 0, 0, 0, 0, 0]\n  - file: front_right.pcd\n"
                     "    guess: [1e39, 0, 0, 0, 0, 0]\n").rename(small / "far_guess.yaml")
    (small / "copy").mkdir(exist_ok=True)
    for name in ("roof.pcd", "front_left.pcd"):
        shutil.copyfile(small / name, small / "copy" / name)
    if not (small / "link.yaml").is_symlink():
        (small / "link.yaml").symlink_to("front_right.pcd")
    write_rig(small, "children:\n  - file: front_left.pcd\n    file: front_right.pcd\n").rename(small / "twice.yaml")
    write_rig(small, "---\r\nchildren:  # CRLF, as edited on Windows\r\n"
              "  - {file: front_left.pcd, frame: 'front left'}\r\n"
              "  - file: front_right.pcd\r\n    frame: \"front left\"\r\n").rename(small / "quoted.yaml")
    write_rig(small, "children:\n  - file: [front_left.pcd\n").rename(small / "not_yaml.yaml")
    (small / "not_a_cloud.pcd").write_text("a note, not a cloud\n")
    done = run(*arguments.format(d=small).split())
    assert done.returncode == 1
    assert done.stdout == ""
    assert re.fullmatch("ostrel_calibrate: " + line.format(d=re.escape(str(small))) + r"( \(see --help\))?\n",
                        done.stderr), done.stderr


# rig.launch's args that ostrel.launch takes as they are, each with a value other than its default, and the
# parameter the child's node then has.
RIG_ARGS = [("voxel_size", "0.25", 0.25), ("ndt_epsilon", "0.02", 0.02), ("ndt_step_size", "0.2", 0.2),
            ("ndt_resolution", "1.5", 1.5), ("ndt_iterations", "50", 50), ("ndt_threads", "2", 2),
            ("max_sensor_distance", "3.5", 3.5), ("auto_guess", "true", True), ("publish_tf", "true", True),
            ("time_offset_ms", "12.5", 12.5), ("max_waiting_mb", "256", 256),
            ("guess_tolerance_m", "0.25", 0.25), ("guess_tolerance_deg", "2.5", 2.5),
            ("accumulate_frames", "auto", "auto"),
            ("shutdown_when_done", "true", True)]
# The args rig.launch sets per child from its slots.
PER_CHILD = {"node_name", "log_name", "points_child_src", "x", "y", "z", "roll", "pitch", "yaw", "result_file"}
LAUNCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "launch")
RIG_LAUNCH = os.path.join(LAUNCH_DIR, "rig.launch")
SLOTS = ["points_parent_src:=/top/points", "child_1:=/front_left/points", "child_1_name:=front_left",
         "child_1_guess:=1.6 0.9 -1.0 0 0.35 0.785", "child_3:=/rear_right/points", "result_dir:=/tmp/rig"]


def launch_defaults(name):
    from xml.etree import ElementTree
    root = ElementTree.parse(os.path.join(LAUNCH_DIR, name)).getroot()
    return {arg.get("name"): arg.get("default") for arg in root.iter("arg")}


def other_values(shared):
    """RIG_ARGS and, for each arg of `shared` it leaves out, a value other than the arg's default as
    ostrel.launch types it: a flag turned over, a number one more, so that a new parameter is held too."""
    from xml.etree import ElementTree
    root = ElementTree.parse(os.path.join(LAUNCH_DIR, "ostrel.launch")).getroot()
    types = {param.get("name"): param.get("type") for param in root.iter("param")}
    defaults = launch_defaults("ostrel.launch")
    listed = {name for name, _, _ in RIG_ARGS}
    values = list(RIG_ARGS)
    for name in sorted(shared - listed - {"points_parent_src"}):
        if types.get(name) == "bool":
            flipped = defaults[name] != "true"
            values.append((name, "true" if flipped else "false", flipped))
        elif types.get(name) == "int":
            values.append((name, str(int(defaults[name]) + 1), int(defaults[name]) + 1))
        elif types.get(name) == "double":
            value = float(defaults[name] or 0) + 1
            values.append((name, repr(value), value))
        else:
            values.append((name, defaults[name] + "_other", defaults[name] + "_other"))
    return values


def rig_nodes(*args):
    """{name: (remaps, required)} of the nodes rig.launch would start, as roslaunch reads it."""
    # roslaunch takes the launch file's args from sys.argv, as its command line gives them.
    script = ("import json, sys, roslaunch.config\n"
              "launch, sys.argv[1:] = sys.argv[1], sys.argv[2:]\n"
              "config = roslaunch.config.load_config_default([launch], None)\n"
              "print(json.dumps({n.name: [n.remap_args, n.required] for n in config.nodes}))\n")
    done = subprocess.run(["/usr/bin/python3", "-c", script, RIG_LAUNCH] + list(args), stdout=subprocess.PIPE,
                          universal_newlines=True, env=dict(os.environ, PYTHONPATH=""), timeout=60)
    assert done.returncode == 0
    import json
    return json.loads(done.stdout)


def test_rig_launch_starts_one_node_per_listed_child():
    single, rig = launch_defaults("ostrel.launch"), launch_defaults("rig.launch")
    given = other_values(set(single) - PER_CHILD)
    done = subprocess.run(["/usr/bin/python3", "/usr/bin/roslaunch", "--dump-params", RIG_LAUNCH] + SLOTS +
                          ["%s:=%s" % (name, text) for name, text, _ in given], stdout=subprocess.PIPE,
                          universal_newlines=True, env=dict(os.environ, PYTHONPATH=""), timeout=60)
    assert done.returncode == 0
    params = yaml.safe_load(done.stdout)
    nodes = ["ostrel_calibrate_child_3", "ostrel_calibrate_front_left"]
    assert sorted({name.split("/")[1] for name in params}) == nodes
    assert params["/ostrel_calibrate_front_left/points_child_src"] == "/front_left/points"
    assert params["/ostrel_calibrate_child_3/points_parent_src"] == "/top/points"
    assert [params["/ostrel_calibrate_front_left/" + name] for name in ("x", "y", "z", "roll", "pitch", "yaw")] == \
        [1.6, 0.9, -1.0, 0.0, 0.35, 0.785]
    assert params["/ostrel_calibrate_child_3/result_file"] == "/tmp/rig/child_3.yaml"
    assert params["/ostrel_calibrate_child_3/log_name"] == "ostrel child_3"
    # Every other arg of ostrel.launch is one of rig.launch, with the same default, and reaches every child.
    assert {name for name, _, _ in RIG_ARGS} | {"points_parent_src"} <= set(single) - PER_CHILD
    assert all(name in rig and rig[name] == single[name] for name in set(single) - PER_CHILD)
    for node in nodes:
        for name, _, value in given:
            assert params["/%s/%s" % (node, name)] == value, (node, name)


@pytest.mark.parametrize("done_args, required", [([], True), (["shutdown_when_done:=true"], False)])
def test_rig_launch_gives_each_child_its_own_merged_cloud(done_args, required):
    nodes = rig_nodes(*(SLOTS + done_args))
    assert nodes == {name: [[["/points_calibrated", "/points_calibrated/" + child]], required]
                     for name, child in (("ostrel_calibrate_front_left", "front_left"),
                                         ("ostrel_calibrate_child_3", "child_3"))}


PLOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "plot_report.py")


@calibrations
@pytest.mark.parametrize("choice, said", [
    ([], ["plot_report: 4 children plotted to {png}, a column each:"] +
         ["  {d}/%s.pcd: 101 pairs" % frame for frame in CORNERS]),
    (["--child", "rear_left"], ["plot_report: 101 pairs of {d}/rear_left.pcd plotted to {png}",
                                "  left out (--child rear_left): " +
                                ", ".join("{d}/%s.pcd" % frame for frame in CORNERS if frame != "rear_left")]),
])
def test_the_plot_of_several_children_says_what_it_drew(car, tmp_path, choice, said):
    _, done, _ = car
    report = tmp_path / "rig.txt"
    report.write_text(done.stdout)
    picture = tmp_path / "rig.png"
    plotted = subprocess.run([PLOT, str(report), str(picture)] + choice, capture_output=True, text=True)
    assert plotted.returncode == 0, plotted.stderr
    folder = os.path.dirname(next(iter(split_rig_report(done.stdout))))
    assert plotted.stdout.splitlines() == [line.format(d=folder, png=picture) for line in said]
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@calibrations
def test_a_child_the_report_does_not_hold_is_refused_with_its_children_named(car, tmp_path):
    _, done, _ = car
    report = tmp_path / "rig.txt"
    report.write_text(done.stdout)
    plotted = subprocess.run([PLOT, str(report), str(tmp_path / "rig.png"), "--child", "roof"], capture_output=True,
                             text=True)
    assert plotted.returncode == 1 and plotted.stdout == ""
    assert plotted.stderr.startswith("plot_report: no child named roof in %s; its children: " % report)
    assert plotted.stderr.count(".pcd") == 4 and not (tmp_path / "rig.png").exists()


def test_a_rig_file_guess_in_degrees_is_warned_about_as_an_option_is(small):
    rig = small / "degrees.yaml"
    rig.write_text("children:\n  - file: front_left.pcd\n    guess: [1.6, 0.9, -1.0, 0, 20, 45]\n"
                   "  - file: front_right.pcd\n    guess: [1.6, -0.9, -1.0, 0, 0.52, -0.785]\n")
    done = run("--rig", rig, small / "roof.pcd", "--ndt-iterations", 1, "--voxel-size", 1, "--threads", 1)
    warnings = [line for line in re.sub(r"\x1b\[[0-9;]*m", "", done.stderr).splitlines() if "radians" in line]
    assert [line.split("[ostrel] ")[1] for line in warnings] == [
        "%s: child %s: %s is %s, more than a full turn: angles are in radians (%s deg is %s rad)"
        % (rig, small / "front_left.pcd", name, value, value, radians)
        for name, value, radians in (("pitch", 20, "0.3491"), ("yaw", 45, "0.7854"))]


def write_children_bag(path, frames, same_clouds=False):
    """Five pairs of /top/points and one topic per child frame, /c0/points, /c1/points, ..."""
    import rosbag
    points = structured_scene(5, spacing=1.0)
    with rosbag.Bag(str(path), "w") as bag:
        for index in range(5):
            stamp = 1000.0 + 0.1 * index
            parent = make_cloud_msg(points, "top", stamp)
            bag.write("/top/points", parent, t=parent.header.stamp)
            for number, frame in enumerate(frames):
                moved = points if same_clouds else points + [0.1 * number, 0, 0]
                child = make_cloud_msg(moved[:-1], frame, stamp + 0.02)
                bag.write("/c%d/points" % number, child, t=child.header.stamp)
    return path


BAG_CHILDREN_REFUSED = [
    # (the children's frames, whether their clouds are one, the line)
    (("", ""), False, r"{bag}: child topics /c0/points and /c1/points both name their clouds' frame 'lidar_child': "
                      r"one frame cannot be published at two poses"),
    (("left", "top"), False, r"{bag}: child topic /c1/points names its clouds' frame 'top', as the parent's do: one "
                             r"frame cannot be published at two poses"),
    (("left", "right"), True, r"{bag}: child topics /c0/points and /c1/points hold the same clouds byte for byte: "
                              r"every child needs a sensor of its own"),
]


@pytest.mark.parametrize("frames, same_clouds, line", BAG_CHILDREN_REFUSED, ids=[case[2][7:40] for case in
                                                                                  BAG_CHILDREN_REFUSED])
def test_children_of_a_recording_that_cannot_be_told_apart(tmp_path, frames, same_clouds, line):
    """Said before any child is calibrated: two children of one name got two publish commands for one frame."""
    bag = write_children_bag(tmp_path / "children.bag", frames, same_clouds)
    done = run("--bag", bag, "--parent-topic", "/top/points", "--child-topic", "/c0/points", "--child-topic",
               "/c1/points", "--auto-guess")
    assert done.returncode == 1 and done.stdout == ""
    assert re.fullmatch("ostrel_calibrate: " + line.format(bag=re.escape(str(bag))) + "\n", done.stderr), done.stderr


SIM_RIG_REFUSED = [
    # (the arguments after the folder, with {d} for it; the line). Nothing may be written before it.
    ("{d}/missing", r"{d}/missing: No such file or directory \(give a folder that is there\)"),
    ("{d}/file", r"{d}/file: not a folder \(the clouds are written into it\)"),
    ("{d} --elsewhere roof", r"no child named roof"),
    ("{d} --seed abc", r"--seed needs a whole number from 0 to 4294967295, not 'abc'"),
    ("{d} --seed -5", r"--seed needs a whole number from 0 to 4294967295, not '-5'"),
    ("{d} --noise 1e300", r"--noise needs a standard deviation from 0 to 1 m, not '1e300'"),
    ("{d} --child-lidar nodding360 --frame 2.5", r"--frame needs a whole number from 0 to 4294967295, not '2\.5'"),
    ("{d} --near-field --stand -6 0 1e9", r"--stand takes X Y YAW: three numbers within 100 \(m, rad\), not 1e9"),
    ("{d} --stand -6 ahead 0", r"--stand takes X Y YAW: three numbers within 100 \(m, rad\), not ahead"),
]


@pytest.mark.parametrize("arguments, line", SIM_RIG_REFUSED, ids=[case[0] for case in SIM_RIG_REFUSED])
def test_the_rig_simulator_refuses_with_one_line_before_writing(tmp_path, arguments, line):
    assert_tool_refuses(SIM_RIG, arguments, line, tmp_path)
