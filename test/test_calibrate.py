"""ostrel_calibrate as a user runs it: PCD files or a bag in, the node's report out, no ROS master needed."""
import io
import os
import pty
import re
import subprocess

import numpy as np
import pytest
import yaml

from rosharness import (apply, assert_tool_refuses, log_lines, make_cloud_msg, report_matrix, rotation_angle_deg, split_report,
                        structured_scene, transform_matrix)

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_PAIR = os.environ.get("OSTREL_SIM_PAIR", "")
TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)           # x y z roll pitch yaw of the child in the parent frame
GUESS = (1.0, -0.3, 0.25, 0.01, -0.02, 0.16)
GUESS_NAMES = ("x", "y", "z", "roll", "pitch", "yaw")
PARENT_TOPIC, CHILD_TOPIC = "/rig/parent/points", "/rig/child/points"


def guess_options(guess=GUESS):
    return [arg for name, value in zip(GUESS_NAMES, guess) for arg in ("--" + name, repr(value))]


def run(*args, stderr=subprocess.PIPE, stdout=subprocess.PIPE, timeout=600):
    # A master address nobody answers on: the command must not need one.
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=os.environ.get("TMPDIR", "/tmp"))
    env.pop("ROSCONSOLE_FORMAT", None)
    return subprocess.run([CALIBRATE] + [str(arg) for arg in args], env=env, stdout=stdout,
                          stderr=stderr, universal_newlines=True, timeout=timeout)


def report_text(report):
    return "".join(line + "\n" for count in sorted(report) for line in report[count])


# --- PCD files -------------------------------------------------------------------

def read_pcd(path):
    """x, y, z, intensity of a binary PCD file of four float fields, as ostrel_sim_pair writes it."""
    with open(path, "rb") as pcd:
        header = {}
        while True:
            words = pcd.readline().decode().split()
            if words and not words[0].startswith("#"):
                header[words[0]] = words[1:]
            if words and words[0] == "DATA":
                break
        assert header["FIELDS"] == ["x", "y", "z", "intensity"] and header["DATA"] == ["binary"]
        return np.frombuffer(pcd.read(), dtype=np.float32).reshape(-1, 4)


def write_pcd(path, xyzi, fields=("x", "y", "z", "intensity"), data=None, points=None):
    count = len(xyzi)
    header = ("VERSION 0.7\nFIELDS %s\nSIZE %s\nTYPE %s\nCOUNT %s\nWIDTH %d\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
              "POINTS %d\nDATA binary\n" % (" ".join(fields), " ".join("4" * len(fields)), " ".join("F" * len(fields)),
                                            " ".join("1" * len(fields)), count, count if points is None else points))
    with open(path, "wb") as pcd:
        pcd.write(header.encode())
        pcd.write(np.asarray(xyzi, dtype=np.float32).tobytes() if data is None else data)
    return str(path)


@pytest.fixture(scope="module")
def sim_pair(tmp_path_factory):
    """The simulator's pair seen from TRUTH, thinned so that a hundred registrations take seconds."""
    folder = tmp_path_factory.mktemp("sim")
    subprocess.run([SIM_PAIR, str(folder)] + [repr(v) for v in TRUTH], check=True, stdout=subprocess.DEVNULL)
    parent, child = read_pcd(folder / "parent.pcd")[::8], read_pcd(folder / "child.pcd")[::4]
    return write_pcd(folder / "parent_small.pcd", parent), write_pcd(folder / "child_small.pcd", child), parent, child


def test_pcd_pair_report_equals_the_node_fed_that_pair(sim_pair, lockstep, tmp_path):
    parent_pcd, child_pcd, parent, child = sim_pair
    result_file = tmp_path / "result.yaml"
    # A coarser child than the default keeps a hundred registrations cheap, for both alike.
    done = run(*guess_options(), "--voxel-size", "0.5", "--threads", "1", "--result-file", result_file,
               parent_pcd, child_pcd)
    assert done.returncode == 0, done.stderr

    node, feeder = lockstep("_voxel_size:=0.5",
                            *["_%s:=%r" % (name, value) for name, value in zip(GUESS_NAMES, GUESS)])
    for count in range(101):
        feeder.send(make_cloud_msg(parent[:, :3], "lidar_parent", 100.0 + count, intensity=parent[:, 3].copy()),
                    make_cloud_msg(child[:, :3], "lidar_child", 100.0 + count, intensity=child[:, 3].copy()))
    node_report = split_report(node.stdout())
    assert sorted(node_report) == list(range(101))
    # The whole of standard output is the node's report, to the byte, the mean's block last.
    assert done.stdout == report_text(node_report)
    assert done.stdout.endswith("\n".join(node_report[100]) + "\n")

    mean = report_matrix(node_report[100])
    error = np.linalg.inv(transform_matrix(*TRUTH)) @ mean
    assert np.linalg.norm(error[:3, 3]) < 0.05
    assert "x: " in result_file.read_text() and "result: written to %s" % result_file in done.stderr
    # The few lines for a person say what the report's last block says, in metres and degrees.
    lines = done.stderr.splitlines()
    summary = lines[lines.index("Calibration complete: PASS") - 2:]
    assert summary[0].startswith("Calibrated lidar_child in lidar_parent from 101 pairs in ")
    assert summary[1].startswith("  Averaged 49 estimates: spread")
    number = r"(-?\d+\.\d+)"
    xyz = re.fullmatch(r"  x {0} m, y {0} m, z {0} m".format(number), summary[3]).groups()
    rpy = re.fullmatch(r"  roll {0} deg \(\S+ rad\), pitch {0} deg \(\S+ rad\), yaw {0} deg \(\S+ rad\)".format(number),
                       summary[4]).groups()
    # They give the final answer, the mean refined: the result file's, which keeps the mean too.
    result = yaml.safe_load(result_file.read_text())
    final = np.array(result["matrix"])
    assert np.allclose(result["mean"]["matrix"], mean, atol=1e-5)
    assert np.linalg.norm((np.linalg.inv(transform_matrix(*TRUTH)) @ final)[:3, 3]) < 0.05
    assert np.allclose([float(v) for v in xyz], final[:3, 3], atol=1e-4)
    expected = np.degrees([np.arctan2(final[2, 1], final[2, 2]), -np.arcsin(final[2, 0]),
                           np.arctan2(final[1, 0], final[0, 0])])
    assert np.allclose([float(v) for v in rpy], expected, atol=0.01)
    assert summary[5].startswith("  refined from the mean on 1 scene: moved ")
    assert summary[6].startswith("  95 % bounds: x ")


@pytest.mark.skipif("libasan" in subprocess.run(["ldd", CALIBRATE], capture_output=True, text=True).stdout,
                    reason="a verdict on a whole calibration, checked in the Release build")
def test_narrow_parent_of_a_360_degree_child_found_with_no_guess(tmp_path):
    """The narrow front-facing unit as the parent, a 360 degree LiDAR behind and above it as the child."""
    truth = (-1.5, 0.0, 0.5, 0.0, -0.1, 0.0)
    subprocess.run([SIM_PAIR, str(tmp_path)] + [repr(v) for v in truth] +
                   ["--parent-lidar", "narrow", "--child-lidar", "64"], check=True, stdout=subprocess.DEVNULL)
    result_file = tmp_path / "result.yaml"
    done = run(tmp_path / "parent.pcd", tmp_path / "child.pcd", "--auto-guess", "--result-file", result_file)
    assert done.returncode == 0, done.stderr
    assert "Calibration complete: PASS" in done.stderr
    search = [line for line in done.stderr.splitlines() if line.startswith("Mounting search: found")]
    assert len(search) == 1, done.stderr
    result = result_file.read_text()
    # Most of the child lies where the narrow parent has no returns, and the verdict says how much.
    observed = float(re.search(r"\n    observed_share: (\S+)\n", result).group(1))
    assert 0.0 < observed < 0.3, result
    mean = np.array([[float(v) for v in row.split(",")] for row in re.findall(r"\n  - \[([^\]]*)\]", result)[:4]])
    offset = np.linalg.inv(transform_matrix(*truth)) @ mean
    assert np.linalg.norm(offset[:3, 3]) < 0.02, mean
    assert rotation_angle_deg(mean, transform_matrix(*truth)) < 0.2, mean


# Two narrow units of one housing turned apart, their views sharing a few degrees: (the truth, a guess 0.35 m off,
# whether the scene pins the child there).
NARROW_NEIGHBOURS = [
    ((0.05, -0.12, 0.0, 0.0, 0.0, 0.907), (0.40, -0.12, 0.0, 0.0, 0.0, 0.907), True),  # 8 degrees shared
    ((0.05, -0.12, 0.0, 0.0, 0.0, 0.977), (0.05, 0.23, 0.0, 0.0, 0.0, 0.977), False),  # 4 degrees shared
]


@pytest.mark.skipif("libasan" in subprocess.run(["ldd", CALIBRATE], capture_output=True, text=True).stdout,
                    reason="a verdict on a whole calibration, checked in the Release build")
@pytest.mark.parametrize("truth, guess, pinned", NARROW_NEIGHBOURS, ids=["8 deg shared", "4 deg shared"])
def test_narrow_neighbours_from_a_guess_decimetres_off_stay_within_its_tolerance(tmp_path, truth, guess, pinned):
    subprocess.run([SIM_PAIR, str(tmp_path)] + [repr(v) for v in truth] +
                   ["--parent-lidar", "narrow", "--child-lidar", "narrow"], check=True, stdout=subprocess.DEVNULL)
    result_file = tmp_path / "result.yaml"
    done = run(tmp_path / "parent.pcd", tmp_path / "child.pcd", *guess_options(guess), "--result-file", result_file)
    assert done.returncode == (0 if pinned else 2), done.stderr
    result = yaml.safe_load(result_file.read_text())
    answer = np.array(result["matrix"])
    from_guess = np.linalg.inv(transform_matrix(*guess)) @ answer
    assert np.linalg.norm(from_guess[:3, 3]) <= 0.5 + 1e-6
    assert rotation_angle_deg(answer, transform_matrix(*guess)) <= 5.0 + 1e-6
    slid = [line for line in log_lines(done.stderr, "WARN") if "beyond guess_tolerance_m 0.5" in line]
    if pinned:
        # A pass lies within its bounds of the truth (twice the 95 % bounds: beyond what the evidence allows).
        bounds = result["uncertainty"]
        off = answer[:3, 3] - transform_matrix(*truth)[:3, 3]
        assert all(abs(off[i]) <= 2 * bounds[axis] / 100 for i, axis in enumerate(("x_cm", "y_cm", "z_cm"))), off
        assert slid == []
    else:
        assert len(slid) == 1, done.stderr
        assert ("fails: the scene leaves the child free along x, along y: the answer keeps the guess there instead "
                "of sliding along it") in done.stderr


@pytest.fixture(scope="module")
def small_pcds(tmp_path_factory):
    """A small structured scene seen by both sensors, for runs whose numbers do not matter."""
    folder = tmp_path_factory.mktemp("small")
    points = structured_scene(3, spacing=1.0)
    child = apply(np.linalg.inv(transform_matrix(*TRUTH)), points)
    with_intensity = lambda xyz: np.hstack([xyz, np.ones((len(xyz), 1))])  # noqa: E731
    return (write_pcd(folder / "parent.pcd", with_intensity(points)),
            write_pcd(folder / "child.pcd", with_intensity(child)), folder, points)


def test_progress_is_a_bar_on_a_terminal_and_lines_in_a_file(small_pcds):
    parent_pcd, child_pcd, _, _ = small_pcds
    quick = guess_options() + ["--ndt-iterations", "2", "--voxel-size", "1"]   # the numbers do not matter here
    in_file = run(*quick, parent_pcd, child_pcd)
    lines = [line for line in in_file.stderr.splitlines() if line.startswith("pair ")]
    assert 5 <= len(lines) <= 12 and lines[-1].startswith("pair 101 of 101, ")
    assert "\r" not in in_file.stderr

    controller, terminal = pty.openpty()
    on_terminal = run(*quick, parent_pcd, child_pcd, stderr=terminal)
    os.close(terminal)
    drawn = b""
    try:
        while True:
            chunk = os.read(controller, 65536)
            if not chunk:
                break
            drawn += chunk
    except OSError:  # the terminal's other end is closed
        pass
    os.close(controller)
    assert on_terminal.returncode == 0
    bars = re.findall(rb"\r\[([#.]{30})\] pair (\d+) of 101, \d+:\d\d elapsed, \d+:\d\d remaining", drawn)
    assert [int(count) for _, count in bars] == list(range(1, 102))
    assert bars[-1][0] == b"#" * 30 and b"Calibrated lidar_child in lidar_parent" in drawn


# --- bags ------------------------------------------------------------------------

def bad_cloud(how, frame, stamp):
    if how == "empty":
        return make_cloud_msg(np.zeros((0, 3)), frame, stamp)
    if how == "all NaN":
        return make_cloud_msg(np.full((50, 3), np.nan), frame, stamp)
    msg = make_cloud_msg(np.zeros((50, 3)), frame, stamp)
    msg.fields = msg.fields[1:]
    return msg


def write_bag(path, good_pairs, bad_before=None, parent_topic=PARENT_TOPIC, child_topic=CHILD_TOPIC):
    """`good_pairs` pairs whose child frame names their order ("rear_007"), the child 20 ms after the
    parent as two drivers stamp them, with bad pairs {good index: (which cloud, how)} before some,
    and topics around them that must be left alone."""
    import rosbag
    import rospy
    from std_msgs.msg import String
    bad_before = bad_before or {}
    rng = np.random.default_rng(4)
    points = structured_scene(4, spacing=1.0)
    to_child = np.linalg.inv(transform_matrix(*TRUTH))
    stamp = 1000.0
    with rosbag.Bag(str(path), "w") as bag:
        def write(topic, msg):
            bag.write(topic, msg, t=msg.header.stamp if hasattr(msg, "header") else rospy.Time.from_sec(stamp))

        for index in range(good_pairs):
            stamp += 0.1
            if index in bad_before:
                which, how = bad_before[index]
                parent = make_cloud_msg(points, "lidar_top", stamp)
                child = make_cloud_msg(apply(to_child, points), "bad_child", stamp + 0.02)
                if which == "parent":
                    parent = bad_cloud(how, "bad_parent", stamp)
                else:
                    child = bad_cloud(how, "bad_child", stamp + 0.02)
                write(parent_topic, parent)
                write(child_topic, child)
                stamp += 0.1
            keep = rng.random(len(points)) < 0.8
            write(parent_topic, make_cloud_msg(points + rng.normal(0, 0.003, points.shape), "lidar_top", stamp))
            write("/rig/status", String(data="pair %d" % index))
            write(child_topic, make_cloud_msg(apply(to_child, points[keep]), "rear_%03d" % index, stamp + 0.02))
            if index % 10 == 0:
                write("/rig/other/points", make_cloud_msg(points[:100], "other", stamp + 0.05))
    return str(path)


BAG_BAD_PAIRS = {5: ("child", "empty"), 60: ("parent", "all NaN"), 103: ("child", "no x")}
BAG_WARNINGS = ["[ostrel] Skipping pair: child cloud (frame 'bad_child') is empty",
                "[ostrel] Skipping pair: parent cloud (frame 'bad_parent') has no finite points",
                "[ostrel] Skipping pair: child cloud (frame 'bad_child') is malformed: "
                "field 'x' is missing or not FLOAT32 with count 1"]


@pytest.fixture(scope="module")
def rig_bag(tmp_path_factory):
    return write_bag(tmp_path_factory.mktemp("bag") / "rig.bag", 106, BAG_BAD_PAIRS)


def bag_run(bag, *options):
    # Which pairs are used and in what order is what counts here, not how well they register.
    quick = ["--ndt-iterations", "2", "--voxel-size", "1"]
    return run(*guess_options(), *quick, "--bag", bag, "--parent-topic", PARENT_TOPIC, "--child-topic", CHILD_TOPIC,
               *options)


def child_frames(report):
    return [re.fullmatch(r"transformation from (\S+) to lidar_top", lines[2]).group(1)
            for count, lines in sorted(report.items()) if count < 100]


def test_bag_uses_every_pair_in_order_and_stops_at_the_mean(rig_bag):
    done = bag_run(rig_bag)
    assert done.returncode == 0, done.stderr
    report = split_report(done.stdout)
    assert sorted(report) == list(range(101))
    assert child_frames(report) == ["rear_%03d" % index for index in range(100)]
    assert report[100][1] == "This transformation can be replicated using:"
    # The bad pairs before the mean are skipped with the node's words; the one after it is never read.
    assert log_lines(done.stderr, "WARN") == BAG_WARNINGS[:2]
    assert "from 101 pairs" in done.stderr


def test_bag_with_all_goes_on_to_the_last_pair(rig_bag):
    done = bag_run(rig_bag, "--all")
    assert done.returncode == 0, done.stderr
    report = split_report(done.stdout)
    # The last pair too, although no later cloud of either topic confirms it.
    assert sorted(report) == list(range(106))
    for count in range(101, 106):
        assert report[count][5:] == report[100][5:]
        assert report[count][4].replace("rear_%03d" % count, "rear_100") == report[100][4]
    assert log_lines(done.stderr, "WARN") == BAG_WARNINGS
    assert "from 106 pairs" in done.stderr


def write_sparse_bag(path, frames):
    """`frames` pairs of a still rig whose child, like a non-repetitive LiDAR, returns another part of the
    scene in every frame, while the parent repeats its own."""
    import rosbag
    rng = np.random.default_rng(9)
    points = structured_scene(9, spacing=1.0)
    to_child = np.linalg.inv(transform_matrix(*TRUTH))
    messages = []
    with rosbag.Bag(str(path), "w") as bag:
        for index in range(frames):
            stamp = 1000.0 + 0.1 * index
            keep = rng.random(len(points)) < 0.3
            parent = make_cloud_msg(points + rng.normal(0, 0.003, points.shape), "lidar_top", stamp)
            # Stamped alike, so that the node pairs each pair as it comes, without waiting for the next.
            child = make_cloud_msg(apply(to_child, points[keep]), "lidar_front", stamp)
            bag.write(PARENT_TOPIC, parent, t=parent.header.stamp)
            bag.write(CHILD_TOPIC, child, t=child.header.stamp)
            messages.append((parent, child))
    return str(path), messages


def test_accumulated_pairs_give_the_node_and_the_command_one_answer(lockstep, tmp_path):
    frames = 3
    bag, messages = write_sparse_bag(tmp_path / "sparse.bag", frames * 101)
    done = bag_run(bag, "--accumulate-frames", str(frames))
    assert done.returncode in (0, 2), done.stderr
    report = split_report(done.stdout)
    assert sorted(report) == list(range(101))
    assert "accumulate_frames: 3 frames a pair while the rig stands still" in done.stderr
    assert ("accumulate_frames: the 101 pairs up to the mean were 101 stacks of 3 frames of each sensor and 0 "
            "single frames") in done.stderr

    node, feeder = lockstep("_ndt_iterations:=2", "_voxel_size:=1", "_accumulate_frames:=%d" % frames,
                            *["_%s:=%r" % (name, value) for name, value in zip(GUESS_NAMES, GUESS)])
    for index, (parent, child) in enumerate(messages):
        # Only a stack's last frame brings a merged cloud: the frames before it are held.
        feeder.send(parent, child, expect_output=index % frames == frames - 1)
    node_report = split_report(node.stdout())
    assert sorted(node_report) == list(range(101))
    assert done.stdout == report_text(node_report)
    # The merged cloud holds the stack: three frames of the child and the parent's latest frame.
    assert feeder.received[0].width == sum(child.width for _, child in messages[:frames]) + messages[frames - 1][0].width


def test_bag_played_twice_starts_pairing_over(tmp_path):
    import rosbag
    import rospy
    once = write_bag(tmp_path / "once.bag", 60)
    twice = str(tmp_path / "twice.bag")
    # Recorded one after the other, stamped the same: the stamps jump back in the middle.
    with rosbag.Bag(twice, "w") as out:
        for replay in range(2):
            with rosbag.Bag(once) as bag:
                for topic, msg, recorded in bag.read_messages():
                    out.write(topic, msg, t=recorded + rospy.Duration(100 * replay))
    done = bag_run(twice)
    assert done.returncode == 0, done.stderr
    assert sorted(split_report(done.stdout)) == list(range(101))
    warnings = log_lines(done.stderr, "WARN")
    assert len(warnings) == 1 and re.match(r"\[ostrel\] (parent|child) cloud stamps jumped back by", warnings[0])


# --- what cannot be calibrated ------------------------------------------------------

@pytest.fixture(scope="module")
def inputs(tmp_path_factory, small_pcds):
    parent_pcd, child_pcd, folder, points = small_pcds
    short_bag = write_bag(folder / "short.bag", 50)
    with open(short_bag, "rb") as bag:
        whole = bag.read()
    with open(folder / "truncated.bag", "wb") as bag:
        bag.write(whole[: len(whole) // 2])
    with open(folder / "garbage.pcd", "wb") as pcd:
        pcd.write(bytes(range(256)) * 4)
    xyzi = np.hstack([points, np.ones((len(points), 1))])
    write_pcd(folder / "truncated.pcd", xyzi, data=xyzi.astype(np.float32).tobytes()[:-100])
    write_pcd(folder / "empty.pcd", xyzi[:0])
    write_pcd(folder / "no_x.pcd", xyzi[:, 1:], fields=("y", "z", "intensity"))
    write_pcd(folder / "nan.pcd", np.full((20, 4), np.nan))
    os.mkfifo(folder / "pipe.pcd")  # nobody writes it: reading it would wait for ever
    with open(folder / "lineless.pcd", "wb") as pcd:
        pcd.write(b"# " + b"x" * (2 << 20))
    write_unusable_bag(folder / "unusable.bag")
    write_unusable_bag(folder / "other_md5.bag", md5="0" * 32)
    os.symlink(parent_pcd, folder / "parent_link.pcd")
    # A few bytes that would decompress to 67M points (1 GiB): refused before they are.
    with open(folder / "huge_compressed.pcd", "wb") as pcd:
        pcd.write(b"VERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
                  b"WIDTH 67108864\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 67108864\nDATA binary_compressed\n" +
                  (1000).to_bytes(4, "little") + (1 << 30).to_bytes(4, "little") + bytes(1000))
    return {"parent": parent_pcd, "child": child_pcd, "dir": str(folder), "bag": str(folder / "short.bag")}


def write_unusable_bag(path, md5=None):
    """Three pairs whose child clouds say point_step 0; or, with `md5`, clouds recorded from another definition."""
    import rosbag
    import rospy

    class OtherDefinition:
        _type = "sensor_msgs/PointCloud2"
        _md5sum = md5
        _full_text = "another definition"

    points = structured_scene(4, spacing=1.0)
    with rosbag.Bag(str(path), "w") as bag:
        for index in range(3):
            stamp = 1000.0 + 0.1 * index
            parent = make_cloud_msg(points, "lidar_top", stamp)
            child = make_cloud_msg(points, "rear", stamp + 0.02)
            child.point_step = 0
            for topic, msg in ((PARENT_TOPIC, parent), (CHILD_TOPIC, child)):
                if md5:
                    buffer = io.BytesIO()
                    msg.serialize(buffer)
                    bag.write(topic, (msg._type, buffer.getvalue(), md5, None, OtherDefinition), raw=True,
                              t=rospy.Time.from_sec(stamp))
                else:
                    bag.write(topic, msg, t=msg.header.stamp)


ERRORS = [
    # (arguments, with {name} for a file of the `inputs` fixture; the one line on stderr)
    ("{dir}/missing.pcd {child}", r"{dir}/missing\.pcd: No such file or directory"),
    ("{dir} {child}", r"{dir}: Is a directory"),
    ("{parent} {dir}/garbage.pcd", r"{dir}/garbage\.pcd: not a usable PCD file: no valid header"),
    ("{parent} {dir}/huge_compressed.pcd", r"{dir}/huge_compressed\.pcd: not a usable PCD file: its header claims "
                                           r"67108864 points, more than the 16000000 a cloud may have \(one LiDAR "
                                           r"sweep, not a map\)"),
    ("{parent} {dir}/truncated.pcd", r"{dir}/truncated\.pcd: not a usable PCD file: truncated: \d+ bytes of "
                                     r"points claimed, \d+ present"),
    ("{dir}/empty.pcd {child}", r"cannot calibrate with {dir}/empty\.pcd and {child}: parent cloud "
                                r"\(frame 'lidar_parent'\) is empty"),
    ("{parent} {dir}/nan.pcd", r"cannot calibrate with {parent} and {dir}/nan\.pcd: child cloud "
                               r"\(frame 'lidar_child'\) has no finite points"),
    ("{parent} {dir}/no_x.pcd", r"cannot calibrate with .*: child cloud \(frame 'lidar_child'\) is malformed: "
                                r"field 'x' is missing or not FLOAT32 with count 1"),
    ("--bag {dir}/missing.bag --parent-topic /a --child-topic /b", r"{dir}/missing\.bag: No such file or directory"),
    ("--bag {parent} --parent-topic /a --child-topic /b", r"{parent}: not a readable ROS 1 bag: .+"),
    ("--bag {dir}/truncated.bag --parent-topic %s --child-topic %s" % (PARENT_TOPIC, CHILD_TOPIC),
     r"{dir}/truncated\.bag: .+"),
    ("--bag {bag} --parent-topic /rig/status --child-topic %s" % CHILD_TOPIC,
     r"{bag}: no sensor_msgs/PointCloud2 topic /rig/status in the bag; its sensor_msgs/PointCloud2 topics: "
     r"/rig/child/points, /rig/other/points, /rig/parent/points"),
    ("--bag {bag} --parent-topic %s --child-topic %s" % (PARENT_TOPIC, CHILD_TOPIC),
     r"{bag}: the bag holds 50 usable pairs of %s and %s; 101 are needed" % (PARENT_TOPIC, CHILD_TOPIC)),
    # Pairs the calibration must skip were counted as a bag that is only short.
    ("--bag {dir}/unusable.bag --parent-topic %s --child-topic %s" % (PARENT_TOPIC, CHILD_TOPIC),
     r"{dir}/unusable\.bag: the bag holds 0 usable pairs of %s and %s; 101 are needed \(3 pairs cannot be used, the "
     r"first because its child cloud \(frame 'rear'\) is malformed: field 'x' ends at byte 4, beyond point_step 0\)"
     % (PARENT_TOPIC, CHILD_TOPIC)),
    ("--bag {dir}/other_md5.bag --parent-topic %s --child-topic %s" % (PARENT_TOPIC, CHILD_TOPIC),
     r"{dir}/other_md5\.bag: topic %s is recorded as sensor_msgs/PointCloud2 with md5sum 0{{32}}, not the "
     r"[0-9a-f]{{32}} of the message this program reads: recorded from another definition of it\?" % PARENT_TOPIC),
    # The result would have replaced an input, and the run ended 0.
    ("{parent} {child} --result-file {parent}", r"--result-file {parent} is the PCD file {parent}, an input: the "
                                                r"result would replace it; give the result a file of its own"),
    ("{parent} {child} --result-file {dir}/parent_link.pcd",
     r"--result-file {dir}/parent_link\.pcd is the PCD file {parent}, an input: .*"),
    ("--bag {bag} --parent-topic /a --child-topic /b --result-file {bag}",
     r"--result-file {bag} is the recording {bag}, an input: .*"),
    ("--bag {bag} --parent-topic %s --child-topic %s --accumulate-frames 2" % (PARENT_TOPIC, CHILD_TOPIC),
     r"{bag}: the bag holds 50 usable pairs of %s and %s; 202 are needed \(101 stacks of 2 frames, "
     r"accumulate_frames\)" % (PARENT_TOPIC, CHILD_TOPIC)),
    ("--accumulate-frames 0 {parent} {child}", r"Invalid parameter accumulate_frames: 0 \(must be auto or 1 to 50\)"),
    ("--accumulate-frames 51 {parent} {child}", r"Invalid parameter accumulate_frames: 51 \(must be auto or 1 to 50\)"),
    ("--accumulate-frames -2 {parent} {child}",
     r"--accumulate-frames needs a whole number of frames or auto, not '-2' \(see --help\)"),
    ("--accumulate-frames AUTO {parent} {child}",
     r"--accumulate-frames needs a whole number of frames or auto, not 'AUTO' \(see --help\)"),
    ("--guess-tolerance-m 0 {parent} {child}",
     r"Invalid parameter guess_tolerance_m: 0 \(must be a finite number above 0\)"),
    ("--guess-tolerance-deg 181 {parent} {child}",
     r"Invalid parameter guess_tolerance_deg: 181 \(must be between 0 and 180 deg\)"),
    ("--bag {bag} --parent-topic %s" % PARENT_TOPIC, r"--bag needs --parent-topic and --child-topic \(see --help\)"),
    ("--bag {bag} --parent-topic /a --child-topic /b {parent}", r"--bag takes no PCD files, but got '{parent}' .*"),
    ("{parent}", r"expected PARENT\.pcd CHILD\.pcd, or --bag FILE \(see --help\)"),
    ("--all {parent} {child}", r"--parent-topic, --child-topic and --all go with --bag \(see --help\)"),
    ("--voxel-size abc {parent} {child}", r"--voxel-size needs a number, not 'abc' \(see --help\)"),
    ("--ndt-iterations 2.5 {parent} {child}", r"--ndt-iterations needs a whole number, not '2\.5' \(see --help\)"),
    ("--threads {parent} {child}", r"--threads needs a whole number, not '{parent}' \(see --help\)"),
    ("{parent} {child} --yaw", r"--yaw needs a value \(see --help\)"),
    ("--roll=0.1 --warp 9 {parent} {child}", r"unknown option --warp \(see --help\)"),
    ("--voxel-size 0 {parent} {child}", r"Invalid parameter voxel_size: 0 \(must be a finite number above 0\)"),
    ("--ndt-resolution=-1 {parent} {child}", r"Invalid parameter ndt_resolution: -1 \(must be a finite number above 0\)"),
    ("--x nan {parent} {child}", r"Invalid parameter x: nan \(must be a finite number\)"),
    ("--ndt-iterations 0 {parent} {child}", r"Invalid parameter ndt_iterations: 0 \(must be at least 1\)"),
    ("--threads -2 {parent} {child}", r"Invalid parameter ndt_threads: -2 \(must be 0 for all cores, or more\)"),
    # Finite, but beyond float range once moved or squared, or an epsilon NDT never stops at.
    ("--x 1e300 {parent} {child}", r"Invalid parameter x: 1e\+300 \(must be between -1000 and 1000 m\)"),
    ("--z -1001 {parent} {child}", r"Invalid parameter z: -1001 \(must be between -1000 and 1000 m\)"),
    ("--roll 1e308 {parent} {child}", r"Invalid parameter roll: 1e\+308 \(must be between -1000 and 1000 rad\)"),
    ("--ndt-epsilon 1e-300 {parent} {child}", r"Invalid parameter ndt_epsilon: 1e-300 \(must be between 1e-12 and 1 m\^2\)"),
    ("--ndt-epsilon 1e308 {parent} {child}", r"Invalid parameter ndt_epsilon: 1e\+308 \(must be between 1e-12 and 1 m\^2\)"),
    ("--ndt-epsilon 0 {parent} {child}", r"Invalid parameter ndt_epsilon: 0 \(must be between 1e-12 and 1 m\^2\)"),
    ("--ndt-epsilon -1 {parent} {child}", r"Invalid parameter ndt_epsilon: -1 \(must be between 1e-12 and 1 m\^2\)"),
    ("--voxel-size 1e-300 {parent} {child}", r"Invalid parameter voxel_size: 1e-300 \(must be between 0\.01 and 100 m\)"),
    ("--ndt-resolution 1e308 {parent} {child}",
     r"Invalid parameter ndt_resolution: 1e\+308 \(must be between 0\.01 and 100 m\)"),
    ("--ndt-step-size -1 {parent} {child}", r"Invalid parameter ndt_step_size: -1 \(must be a finite number above 0\)"),
    ("--ndt-step-size 1e-300 {parent} {child}",
     r"Invalid parameter ndt_step_size: 1e-300 \(must be between 1e-06 and 100 m\)"),
    # Inputs that never end or wait for a writer are refused before they are opened.
    ("{dir}/pipe.pcd {child}", r"{dir}/pipe\.pcd: not a regular file \(a FIFO, device or socket\): give the file itself"),
    ("{parent} /dev/zero", r"/dev/zero: not a regular file \(a FIFO, device or socket\): give the file itself"),
    ("{dir}/lineless.pcd {child}", r"{dir}/lineless\.pcd: not a usable PCD file: no valid header within its first "
                                   r"1048576 bytes"),
]


@pytest.mark.parametrize("arguments, line", ERRORS, ids=[case[0] for case in ERRORS])
def test_unusable_input_is_one_line_and_exit_1(inputs, arguments, line):
    done = run(*arguments.format(**inputs).split(), timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    escaped = {name: re.escape(value) for name, value in inputs.items()}
    assert re.fullmatch("ostrel_calibrate: " + line.format(**escaped) + "\n", done.stderr), done.stderr


def test_options_are_the_node_parameters_with_its_warnings(small_pcds):
    parent_pcd, child_pcd, _, _ = small_pcds
    done = run("--ndt-iterations", "2", "--voxel-size", "1", "--ndt-threads", "1", "--max-sensor-distance", "4",
               "--yaw", "90", parent_pcd, child_pcd)
    assert done.returncode in (0, 2), done.stderr
    assert log_lines(done.stderr, "WARN")[0] == ("[ostrel] Option --yaw is 90, more than a full turn: angles are in "
                                                 "radians (90 deg is 1.5708 rad)")


def test_help_lists_every_option_and_the_exit_codes():
    done = run("--help")
    assert done.returncode == 0 and done.stderr == ""
    for option in ("--x", "--yaw", "--voxel-size", "--ndt-epsilon", "--ndt-step-size", "--ndt-resolution",
                   "--ndt-iterations", "--result-file", "--threads", "--ndt-threads", "--max-sensor-distance",
                   "--auto-guess", "--all", "--bag",
                   "--parent-topic", "--child-topic"):
        assert re.search(r"\s%s\b" % option, done.stdout), option
    assert "exit status: 0 done, 1 usage or input error, 2 " in done.stdout


# --- finite but absurd input -----------------------------------------------------------

QUICK = guess_options() + ["--ndt-iterations", "2", "--voxel-size", "1", "--threads", "1"]  # numbers do not matter
# Instrumented, each calibration takes forty times as long: the sanitizer build runs the cases
# that reach the registration's arithmetic with absurd values, the others are the Release build's.
SANITIZED = bool(CALIBRATE) and "libasan" in subprocess.run(["ldd", CALIBRATE], capture_output=True,
                                                             text=True).stdout
release_only = pytest.mark.skipif(SANITIZED, reason="the same code path as a case the sanitizer build runs")


def test_points_at_the_float_limit_are_dropped_like_missing_returns(small_pcds, tmp_path):
    """Drivers emit sentinels at 3.4e38; once moved or squared in float they reached FLANN's assertions."""
    parent_pcd, child_pcd, _, _ = small_pcds
    clouds = {}
    for name, path in (("parent", parent_pcd), ("child", child_pcd)):
        xyzi = read_pcd(path).copy()
        sentinels, missing = xyzi.copy(), xyzi.copy()
        sentinels[::100, :3] = np.float32(3.4e38)
        sentinels[50::100, 1] = np.float32(-3.4e38)
        missing[::100, :3] = missing[50::100, :3] = np.nan
        clouds[name] = (write_pcd(tmp_path / (name + "_sentinels.pcd"), sentinels),
                        write_pcd(tmp_path / (name + "_missing.pcd"), missing), len(xyzi),
                        len(xyzi[::100]) + len(xyzi[50::100]))
    done = run(*QUICK, clouds["parent"][0], clouds["child"][0])
    as_missing = run(*QUICK, clouds["parent"][1], clouds["child"][1])
    assert done.returncode == as_missing.returncode and done.returncode in (0, 2), done.stderr
    # The same calibration as from a cloud that never had those points, said once per cloud.
    assert done.stdout == as_missing.stdout and len(split_report(done.stdout)) == 101
    assert log_lines(done.stderr, "WARN") == [
        "[ostrel] %s cloud (frame 'lidar_%s'): %d of its %d points lie beyond 10000 m on an axis; dropped as missing "
        "returns" % (name, name, clouds[name][3], clouds[name][2]) for name in ("parent", "child")]
    assert log_lines(as_missing.stderr, "WARN") == []


NOT_REGULAR = "it exists and is not a regular file (a device, FIFO, directory or socket); left as it is"
IN_DEV = "it lies in /dev or /proc, among devices and processes, not files; left as it is"


@pytest.mark.parametrize("target, reason", [
    pytest.param("/dev/null", NOT_REGULAR, marks=release_only),
    ("fifo", NOT_REGULAR),
    # With the report going to a file, /dev/stdout stats as that file: the rename replaced the link in /dev.
    pytest.param("/dev/stdout", IN_DEV, marks=release_only),
], ids=["/dev/null", "fifo", "/dev/stdout to a file"])
def test_result_file_that_is_not_a_regular_file_is_left_alone(small_pcds, tmp_path, target, reason):
    parent_pcd, child_pcd, _, _ = small_pcds
    if target == "fifo":
        target = str(tmp_path / "result.fifo")
        os.mkfifo(target)
    before = os.lstat(target)
    with open(tmp_path / "report.txt", "w") as report:
        done = run(*QUICK, "--result-file", target, parent_pcd, child_pcd, stdout=report)
    after = os.lstat(target)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "ostrel_calibrate: could not write the result to %s: %s" % (target, reason)
    assert (after.st_mode, after.st_rdev, after.st_ino) == (before.st_mode, before.st_rdev, before.st_ino)
    assert not [name for name in os.listdir(os.path.dirname(target)) if name.startswith(os.path.basename(target) + ".")]
    assert len(split_report((tmp_path / "report.txt").read_text())) == 101


@pytest.mark.parametrize("link", ["kept.yaml", "new.yaml", "../outside/kept.yaml"],
                         ids=["to a result", "to a file not yet there", "relative, out of its folder"])
def test_result_file_that_is_a_symlink_is_written_through(small_pcds, tmp_path, link):
    """The link used to be replaced by a file of its own while its target kept the old result."""
    parent_pcd, child_pcd, _, _ = small_pcds
    (tmp_path / "results").mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "results" / "kept.yaml").write_text("old\n")
    (tmp_path / "outside" / "kept.yaml").write_text("old\n")
    (tmp_path / "results" / "link.yaml").symlink_to(link)
    done = run(*QUICK, "--result-file", tmp_path / "results" / "link.yaml", parent_pcd, child_pcd)
    assert done.returncode in (0, 2), done.stderr
    target = tmp_path / "results" / link
    assert os.readlink(tmp_path / "results" / "link.yaml") == link
    assert yaml.safe_load(target.read_text())["parent_frame"] == "lidar_parent"
    leftovers = [path for folder in ("results", "outside") for path in (tmp_path / folder).iterdir()
                 if ".yaml." in path.name]
    assert leftovers == []


SIM_PAIR_REFUSED = [
    # (the arguments, with {d} for an empty folder; the line). Nothing may be written before it.
    ("{d}/missing 1 0 0 0 0 0", r"{d}/missing: No such file or directory \(give a folder that is there\)"),
    ("{d}/file 1 0 0 0 0 0", r"{d}/file: not a folder \(the clouds are written into it\)"),
    ("{d} 1 0 0 0 0 0 --seed abc", r"--seed needs a whole number from 0 to 4294967295, not 'abc'"),
    ("{d} 1 0 0 0 0 0 --seed -5", r"--seed needs a whole number from 0 to 4294967295, not '-5'"),
    ("{d} 1 0 0 0 0 0 --noise abc", r"--noise needs a finite number, not 'abc'"),
    ("{d} 1 0 0 0 0 0 --noise -1", r"--noise needs a standard deviation from 0 to 1 m, not '-1'"),
    ("{d} 1 0 0 0 0 0 --noise 1e300", r"--noise needs a standard deviation from 0 to 1 m, not '1e300'"),
    ("{d} 1e300 0 0 0 0 0", r"Invalid parameter x: 1e\+300 \(must be between -1000 and 1000 m\)"),
    ("{d} 1 0 0 0 0 0 --child-lidar rosette --frame -1", r"--frame needs a whole number from 0 to 4294967295, not '-1'"),
]


@pytest.mark.parametrize("arguments, line", SIM_PAIR_REFUSED, ids=[case[0] for case in SIM_PAIR_REFUSED])
def test_the_pair_simulator_refuses_with_one_line_before_writing(tmp_path, arguments, line):
    assert_tool_refuses(SIM_PAIR, arguments, line, tmp_path)


@release_only
def test_report_that_cannot_be_written_is_exit_1(small_pcds):
    parent_pcd, child_pcd, _, _ = small_pcds
    with open("/dev/full", "w") as full:
        done = run(*QUICK, parent_pcd, child_pcd, stdout=full)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "ostrel_calibrate: could not write the report to standard output"


@release_only
def test_pcd_header_with_many_comment_lines(small_pcds, tmp_path):
    parent_pcd, child_pcd, _, _ = small_pcds
    with open(child_pcd, "rb") as pcd:
        whole = pcd.read()
    commented = tmp_path / "commented.pcd"
    commented.write_bytes(b"".join(b"# comment line %d\n" % line for line in range(100)) + whole)
    plain, with_comments = run(*QUICK, parent_pcd, child_pcd), run(*QUICK, parent_pcd, commented)
    assert with_comments.returncode == plain.returncode and with_comments.returncode in (0, 2), with_comments.stderr
    assert with_comments.stdout == plain.stdout


FRAME_NAMES = [
    # (given, reported and saved: the name itself where tf2 and a terminal take it)
    pytest.param('rear "left" \\ it\'s', 'rear "left" \\ it\'s', id="quotes"),
    pytest.param("hinten_lüfter", "hinten_lüfter", id="utf-8", marks=release_only),
    pytest.param("rear\x1b[31m\x1b]0;owned\x07", "rear_[31m_]0;owned_", id="escape"),
    pytest.param("rear\r\nleft\t", "rear__left_", id="line ends", marks=release_only),
    pytest.param("", "lidar_child", id="empty", marks=release_only),
]


@pytest.mark.parametrize("given, reported", FRAME_NAMES)
def test_frame_names_from_the_data_load_back_and_print_safely(small_pcds, tmp_path, given, reported):
    import html
    import shlex
    import yaml
    parent_pcd, child_pcd, _, _ = small_pcds
    result_file = tmp_path / "result.yaml"
    done = run(*QUICK, "--child-frame", given, "--result-file", result_file, parent_pcd, child_pcd)
    assert done.returncode in (0, 2), done.stderr
    for text in (done.stdout, done.stderr):
        # Only rosconsole's own colours around a whole line; no control character of the name.
        uncoloured = re.sub(r"^\x1b\[3\dm(\[ WARN\].*)\x1b\[0m$", r"\1", text, flags=re.M)
        assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", uncoloured), repr(uncoloured[-500:])
    result = yaml.safe_load(result_file.read_text())
    assert (result["parent_frame"], result["child_frame"]) == ("lidar_parent", reported)
    args = re.fullmatch(r'<node pkg="ostrel" type="static_transform_publisher" name="\w+_static_tf" args="(.*)"/>',
                        result["launch"]).group(1)
    assert shlex.split(html.unescape(args))[7:] == ["lidar_parent", reported]
    assert "transformation from %s to lidar_parent" % reported in done.stdout
    warnings = log_lines(done.stderr, "WARN")
    assert len(warnings) == (0 if given == reported else 1), warnings
    if warnings:
        assert warnings[0].endswith("which tf2 and a terminal do not take: calling it '%s'" % reported)
