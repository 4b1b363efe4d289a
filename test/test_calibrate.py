"""ostrel_calibrate as a user runs it: PCD files or a bag in, the node's report out, no ROS master needed."""
import os
import pty
import re
import subprocess

import numpy as np
import pytest

from rosharness import (apply, log_lines, make_cloud_msg, report_matrix, split_report, structured_scene,
                        transform_matrix)

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_PAIR = os.environ.get("OSTREL_SIM_PAIR", "")
TRUTH = (1.2, -0.4, 0.3, 0.02, -0.03, 0.2)           # x y z roll pitch yaw of the child in the parent frame
GUESS = (1.0, -0.3, 0.25, 0.01, -0.02, 0.16)
GUESS_NAMES = ("x", "y", "z", "roll", "pitch", "yaw")
PARENT_TOPIC, CHILD_TOPIC = "/rig/parent/points", "/rig/child/points"


def guess_options(guess=GUESS):
    return [arg for name, value in zip(GUESS_NAMES, guess) for arg in ("--" + name, repr(value))]


def run(*args, stderr=subprocess.PIPE):
    # A master address nobody answers on: the command must not need one.
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=os.environ.get("TMPDIR", "/tmp"))
    env.pop("ROSCONSOLE_FORMAT", None)
    return subprocess.run([CALIBRATE] + [str(arg) for arg in args], env=env, stdout=subprocess.PIPE,
                          stderr=stderr, universal_newlines=True, timeout=600)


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
    assert np.allclose([float(v) for v in xyz], mean[:3, 3], atol=1e-4)
    expected = np.degrees([np.arctan2(mean[2, 1], mean[2, 2]), -np.arcsin(mean[2, 0]),
                           np.arctan2(mean[1, 0], mean[0, 0])])
    assert np.allclose([float(v) for v in rpy], expected, atol=0.01)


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
    assert np.degrees(np.arccos(np.clip((np.trace(offset[:3, :3]) - 1) / 2, -1, 1))) < 0.2, mean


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
    return {"parent": parent_pcd, "child": child_pcd, "dir": str(folder), "bag": str(folder / "short.bag")}


ERRORS = [
    # (arguments, with {name} for a file of the `inputs` fixture; the one line on stderr)
    ("{dir}/missing.pcd {child}", r"{dir}/missing\.pcd: No such file or directory"),
    ("{dir} {child}", r"{dir}: Is a directory"),
    ("{parent} {dir}/garbage.pcd", r"{dir}/garbage\.pcd: not a usable PCD file: no valid header"),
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
]


@pytest.mark.parametrize("arguments, line", ERRORS, ids=[case[0] for case in ERRORS])
def test_unusable_input_is_one_line_and_exit_1(inputs, arguments, line):
    done = run(*arguments.format(**inputs).split())
    assert done.returncode == 1
    assert done.stdout == ""
    escaped = {name: re.escape(value) for name, value in inputs.items()}
    assert re.fullmatch("ostrel_calibrate: " + line.format(**escaped) + "\n", done.stderr), done.stderr


def test_help_lists_every_option_and_the_exit_codes():
    done = run("--help")
    assert done.returncode == 0 and done.stderr == ""
    for option in ("--x", "--yaw", "--voxel-size", "--ndt-epsilon", "--ndt-step-size", "--ndt-resolution",
                   "--ndt-iterations", "--result-file", "--threads", "--auto-guess", "--all", "--bag",
                   "--parent-topic", "--child-topic"):
        assert re.search(r"\s%s\b" % option, done.stdout), option
    assert "exit status: 0 done, 1 usage or input error, 2 " in done.stdout
