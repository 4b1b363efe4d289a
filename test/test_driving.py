"""Recordings made while driving: ostrel_sim_bag records the simulated rig moving, and
ostrel_calibrate, run as users run it, must never pass a result the motion has shifted,
and measures the time offset between the sweeps where the drive shows it.

OSTREL_HEAVY_TESTS=1 adds the fast curve with the largest stamp offset, and more drives
whose stamps lie."""
import os
import re
import subprocess

import numpy as np
import pytest

from rosharness import rotation_angle_deg, transform_matrix, wait_for

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
SIM_BAG = os.environ.get("OSTREL_SIM_BAG", "")
HEAVY = os.environ.get("OSTREL_HEAVY_TESTS", "0") == "1"
TRUTH = (1.2, -0.45, 0.3, 0.03, -0.05, 0.21)
GUESS = (1.4, -0.25, 0.2, 0.02, -0.04, 0.262)
POSE = ("x", "y", "z", "roll", "pitch", "yaw")
PARENT_TOPIC, CHILD_TOPIC = "/lidar_parent/points", "/lidar_child/points"
MOTION_REASON = "the rig moved while recording"


def record(path, speed=0.0, shape="straight", offset_ms=0.0, pairs=101, stamp_error_ms=None):
    lie = [] if stamp_error_ms is None else ["--stamp-error-ms", str(stamp_error_ms)]
    subprocess.run([SIM_BAG, str(path), *map(str, TRUTH), "--speed", str(speed), "--path", shape,
                    "--offset-ms", str(offset_ms), "--pairs", str(pairs), *lie], check=True, stdout=subprocess.DEVNULL)


def calibrate(bag, result, extra=()):
    guess = [arg for name, value in zip(POSE, GUESS) for arg in ("--" + name, str(value))]
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=str(os.path.dirname(result)))
    return subprocess.run([CALIBRATE, "--bag", str(bag), "--parent-topic", PARENT_TOPIC, "--child-topic", CHILD_TOPIC,
                           "--threads", "1", "--result-file", str(result), *guess, *extra], env=env, capture_output=True,
                          text=True, timeout=900)


def result_error(result):
    """Translation (cm) and rotation (deg) between the result file's pose and the truth."""
    text = open(result).read()
    found = transform_matrix(*(float(re.search(r"^%s: (\S+)$" % key, text, re.M).group(1)) for key in POSE))
    truth = transform_matrix(*TRUTH)
    return 100 * np.linalg.norm(found[:3, 3] - truth[:3, 3]), rotation_angle_deg(found, truth)


# --- the recording ------------------------------------------------------------------

def cloud_fields(msg):
    return {f.name: (f.offset, f.datatype) for f in msg.fields}


def field_values(msg, offset, dtype="<f4"):
    rows = np.frombuffer(bytes(msg.data), dtype=np.uint8).reshape(-1, msg.point_step)
    return rows[:, offset:offset + 4].copy().view(dtype).ravel()


def read_bag(path):
    import rosbag
    with rosbag.Bag(str(path)) as bag:
        return [(topic, msg) for topic, msg, _ in bag.read_messages()]


def test_a_moving_recording_has_both_sweeps_with_firing_times_and_the_stamp_offset(tmp_path):
    record(tmp_path / "curve.bag", speed=5, shape="curve", offset_ms=30, pairs=3)
    messages = read_bag(tmp_path / "curve.bag")
    parents = [m for t, m in messages if t == PARENT_TOPIC]
    children = [m for t, m in messages if t == CHILD_TOPIC]
    assert len(parents) == len(children) == 3
    assert {m.header.frame_id for m in parents} == {"lidar_parent"}
    assert {m.header.frame_id for m in children} == {"lidar_child"}
    for parent, child in zip(parents, children):
        assert (child.header.stamp - parent.header.stamp).to_sec() == pytest.approx(0.030, abs=1e-6)
        for msg in (parent, child):
            assert cloud_fields(msg)["time"] == (24, 7)  # FLOAT32 seconds from the stamp
            times = field_values(msg, 24)
            assert times.min() == 0.0 and 0.099 < times.max() < 0.1
    # The parent's points come column by column: the sweep's time only grows.
    record(tmp_path / "lying.bag", speed=5, shape="slalom", offset_ms=10, stamp_error_ms=30, pairs=1)
    lying = dict(read_bag(tmp_path / "lying.bag"))
    assert (lying[CHILD_TOPIC].header.stamp - lying[PARENT_TOPIC].header.stamp).to_sec() == pytest.approx(0.040, abs=1e-6)
    assert field_values(lying[CHILD_TOPIC], 24).max() < 0.1  # the points' times count from the stamp as written
    assert np.all(np.diff(field_values(parents[0], 24)) >= 0)
    stamps = [m.header.stamp.to_sec() for m in parents]
    assert np.diff(stamps) == pytest.approx([0.1, 0.1])


def test_standing_still_every_frame_shows_the_same_scene_and_driving_it_changes(tmp_path):
    record(tmp_path / "still.bag", pairs=2)
    record(tmp_path / "moving.bag", speed=5, pairs=2)
    for name, same in (("still.bag", True), ("moving.bag", False)):
        first, second = [m for t, m in read_bag(tmp_path / name) if t == CHILD_TOPIC]  # organized: ray by ray
        a, b = (np.stack([field_values(m, k) for k in (0, 4, 8)], axis=1) for m in (first, second))
        both = np.isfinite(a).all(axis=1) & np.isfinite(b).all(axis=1)
        moved = np.median(np.linalg.norm(a[both] - b[both], axis=1))
        assert (moved < 0.03) == same, "%s: rays moved by %.3f m" % (name, moved)


def test_standing_a_rosette_child_fills_its_view_frame_by_frame_while_the_parent_repeats(tmp_path):
    bag = tmp_path / "rosette.bag"
    subprocess.run([SIM_BAG, str(bag), *map(str, TRUTH), "--pairs", "8", "--child-lidar", "rosette"], check=True,
                   stdout=subprocess.DEVNULL)
    messages = read_bag(bag)
    points = {topic: [np.stack([field_values(m, k) for k in (0, 4, 8)], axis=1) for t, m in messages if t == topic]
              for topic in (PARENT_TOPIC, CHILD_TOPIC)}
    a, b = points[PARENT_TOPIC][:2]
    both = np.isfinite(a).all(axis=1) & np.isfinite(b).all(axis=1)
    assert np.median(np.linalg.norm(a[both] - b[both], axis=1)) < 0.03  # the spinning parent's rays repeat
    # The degree-wide cells of azimuth and elevation the child's frames have filled, frame after frame.
    filled, cells = [], set()
    for xyz in points[CHILD_TOPIC]:
        xyz = xyz[np.isfinite(xyz).all(axis=1)]
        azimuth = np.floor(np.degrees(np.arctan2(xyz[:, 1], xyz[:, 0])))
        elevation = np.floor(np.degrees(np.arctan2(xyz[:, 2], np.hypot(xyz[:, 0], xyz[:, 1]))))
        cells |= set(zip(azimuth.tolist(), elevation.tolist()))
        filled.append(len(cells))
    assert len(filled) == 8 and all(later > earlier for earlier, later in zip(filled, filled[1:])), filled
    assert filled[0] < 0.5 * filled[-1], filled


@pytest.mark.parametrize("args", [["--path", "loop"], ["--speed", "-1"], ["--offset-ms", "51"], ["--pairs", "0"],
                                  ["--speed"], ["--stamp-error-ms", "-51"],
                                  ["--offset-ms", "30", "--stamp-error-ms", "25"]])
def test_a_recording_it_cannot_make_is_refused(tmp_path, args):
    run = subprocess.run([SIM_BAG, str(tmp_path / "x.bag"), *map(str, TRUTH), *args], capture_output=True, text=True)
    assert run.returncode == 1 and "usage: ostrel_sim_bag" in run.stderr
    assert not (tmp_path / "x.bag").exists()


# --- calibrating it -----------------------------------------------------------------

def test_a_still_rig_is_not_moving_whatever_its_stamps(tmp_path):
    """Standing still, a stamp offset changes nothing: the same report byte for byte, and a pass."""
    outcomes = []
    for offset in (0, 30):
        bag = tmp_path / "still.bag"
        record(bag, offset_ms=offset)
        run = calibrate(bag, tmp_path / "still.yaml")
        os.remove(bag)
        assert run.returncode == 0, run.stderr
        assert "Calibration complete: PASS" in run.stderr and MOTION_REASON not in run.stderr
        error_cm, error_deg = result_error(tmp_path / "still.yaml")
        assert error_cm < 2.0 and error_deg < 0.2
        outcomes.append(run.stdout)
    assert outcomes[0] == outcomes[1]


DRIVES = [(5, "straight", 30, 2.0, 0.2), (5, "curve", 30, 2.0, 0.2)]
if HEAVY:
    DRIVES += [(10, "curve", 50, 3.0, 0.3), (2, "curve", 30, 2.0, 0.2), (15, "straight", 50, 3.0, 0.3)]


@pytest.mark.parametrize("speed,shape,offset_ms,bar_cm,bar_deg", DRIVES)
def test_driving_is_calibrated_within_the_bars_or_fails_naming_the_motion(tmp_path, speed, shape, offset_ms, bar_cm,
                                                                          bar_deg):
    bag = tmp_path / "drive.bag"
    record(bag, speed=speed, shape=shape, offset_ms=offset_ms)
    run = calibrate(bag, tmp_path / "drive.yaml")
    os.remove(bag)
    assert run.returncode in (0, 2), run.stderr
    error_cm, error_deg = result_error(tmp_path / "drive.yaml")
    passed = "Calibration complete: PASS" in run.stderr
    assert passed == (run.returncode == 0)
    if passed:
        assert error_cm <= bar_cm and error_deg <= bar_deg, "PASS %.2f cm / %.3f deg off" % (error_cm, error_deg)
    else:
        assert "fails: " + MOTION_REASON in run.stderr, run.stderr
        assert "what usually helps: record with the rig standing still" in run.stderr
        assert "trustworthy: false" in open(tmp_path / "drive.yaml").read()


# --- the time offset, measured from the drive ----------------------------------------

TRUE_OFFSET_MS, STAMP_ERROR_MS = 10, 30  # the child's stamps say 40 ms
# path, whether its motion shows the offset: a slalom's turn swings from side to side,
# a steady circle turns alike in every pair and a straight line never turns.
OFFSET_DRIVES = [("slalom", True), ("curve", False)]
if HEAVY:
    OFFSET_DRIVES += [("straight", False)]
MEASURED = "measured from the drive"
NOT_MEASURED = "the drive did not turn or change speed enough to measure it"


def time_offset(result):
    found = re.search(r"^time_offset_ms: (\S+)$", open(result).read(), re.M)
    return float(found.group(1)) if found else None


@pytest.mark.parametrize("shape,observable", OFFSET_DRIVES)
def test_the_time_offset_is_measured_where_the_drive_shows_it_and_never_claimed_where_it_does_not(tmp_path, shape,
                                                                                                  observable):
    """The child's stamps lie by 30 ms: a slalom finds when its sweeps really start and calibrates
    within the bars; a steady drive keeps the stamps' offset, says so, and passes no result far off."""
    bag = tmp_path / "drive.bag"
    record(bag, speed=5, shape=shape, offset_ms=TRUE_OFFSET_MS, stamp_error_ms=STAMP_ERROR_MS)
    run = calibrate(bag, tmp_path / "drive.yaml")
    os.remove(bag)
    assert run.returncode in (0, 2), run.stderr
    error_cm, error_deg = result_error(tmp_path / "drive.yaml")
    passed = "Calibration complete: PASS" in run.stderr
    assert (MEASURED in run.stderr, NOT_MEASURED in run.stderr) == (observable, not observable), run.stderr
    if observable:
        assert passed and error_cm <= 2.0 and error_deg <= 0.2, "%.2f cm / %.3f deg off" % (error_cm, error_deg)
        assert time_offset(tmp_path / "drive.yaml") == pytest.approx(TRUE_OFFSET_MS, abs=2.0)
    else:
        assert time_offset(tmp_path / "drive.yaml") == pytest.approx(TRUE_OFFSET_MS + STAMP_ERROR_MS, abs=1e-6)
        assert not passed or (error_cm <= 5.0 and error_deg <= 0.5), "PASS %.2f cm / %.3f deg off" % (error_cm,
                                                                                                     error_deg)


def test_a_given_time_offset_is_used_as_it_is(tmp_path):
    bag = tmp_path / "slalom.bag"
    record(bag, speed=5, shape="slalom", offset_ms=TRUE_OFFSET_MS, stamp_error_ms=STAMP_ERROR_MS)
    run = calibrate(bag, tmp_path / "slalom.yaml", ["--time-offset-ms", "-29"])
    os.remove(bag)
    assert run.returncode in (0, 2), run.stderr
    assert MEASURED not in run.stderr and NOT_MEASURED not in run.stderr
    assert time_offset(tmp_path / "slalom.yaml") == pytest.approx(TRUE_OFFSET_MS + 1, abs=1e-6)


def test_the_node_fed_the_drive_live_gives_the_command_s_result(tmp_path, lockstep):
    """Live, the node pairs, compensates and measures the offset as the command does on the recording."""
    bag = tmp_path / "slalom.bag"
    record(bag, speed=5, shape="slalom", offset_ms=TRUE_OFFSET_MS, stamp_error_ms=STAMP_ERROR_MS, pairs=102)
    run = calibrate(bag, tmp_path / "command.yaml")
    assert run.returncode == 0, run.stderr
    messages = read_bag(bag)
    os.remove(bag)
    parents = [msg for topic, msg in messages if topic == PARENT_TOPIC]
    children = [msg for topic, msg in messages if topic == CHILD_TOPIC]
    node, feeder = lockstep("_ndt_threads:=1", "_result_file:=%s" % (tmp_path / "node.yaml"),
                            *["_%s:=%r" % (name, value) for name, value in zip(POSE, GUESS)])
    # The stamps differ, so a pair is released once the next one arrives: each pair sent brings the one before.
    for count, (parent, child) in enumerate(zip(parents, children)):
        feeder.send(parent, child, expect_output=count > 0)
    # The last merged cloud may come before the refinement and verdict end; the block follows the saved result.
    wait_for(lambda: "Calibration complete" in node.stdout() or node.proc.poll() is not None, 300,
             "the completion block")
    assert MEASURED in node.stdout(), node.stdout()
    assert (tmp_path / "node.yaml").read_text() == (tmp_path / "command.yaml").read_text()
    assert time_offset(tmp_path / "node.yaml") == pytest.approx(TRUE_OFFSET_MS, abs=2.0)
