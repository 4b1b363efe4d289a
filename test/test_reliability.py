"""The node under faults and load: publishers that die, stamps that jump back, one topic for
both clouds, a master that comes up late, and more data than registration can follow."""
import glob
import itertools
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import types

import numpy as np
import pytest

from cloud_feeder import TRUTH
from rosharness import (CHILD_TOPIC, NODE, PARENT_TOPIC, Feeder, FeederProcess, Master, Node, apply, free_port,
                        log_lines, make_cloud_msg, master_env, report_count, report_matrix, rotation_angle_deg,
                        split_report, structured_scene,
                        transform_matrix, vm_rss_kib, wait_for)

GUESS = (1.0, -0.3, 0.25, 0.01, -0.02, 0.16)
COMPLETE = 101                      # pairs 0 to 100: from pair 100 on the mean is applied
JUMP_LINE = re.compile(r"^\[ostrel\] (parent|child) cloud stamps jumped back by [\d.]+ s "
                       r"\(from ([\d.]+) to ([\d.]+)\)")
NO_PAIR_LINE = re.compile(r"^\[ostrel\] No pair matched in the last \d+ s although both topics deliver")
# The faults are in topics and stamps, not in cloud size: about 3000 points keep 100 registrations
# cheap, also in the sanitizer build, which registers some forty times slower.
SPACING = 0.73
SANITIZED = "libasan" in subprocess.run(["ldd", NODE], capture_output=True, text=True).stdout
# Hang guards, not speed checks.
CALIBRATION_TIMEOUT = 900


def guess_args(guess=GUESS):
    names = ("x", "y", "z", "roll", "pitch", "yaw")
    return ["_%s:=%r" % (name, value) for name, value in zip(names, guess)]


def node_args(guess=GUESS):
    return ["_points_parent_src:=" + PARENT_TOPIC, "_points_child_src:=" + CHILD_TOPIC] + guess_args(guess)


def wait_pairs(node, count, what):
    """Waits until the node has reported `count` pairs; a node that exits fails at once."""
    wait_for(lambda: report_count(node.stdout()) >= count or node.proc.poll() is not None, CALIBRATION_TIMEOUT,
             what)
    assert node.proc.poll() is None, "the node exited with %s:\n%s" % (node.proc.returncode, node.stderr()[-3000:])


def assert_calibrated(node, truth=TRUTH, pairs=COMPLETE, allowed_errors=None):
    """The node is alive, counted every pair once, applied the mean of 51..99 and hit the truth."""
    assert node.proc.poll() is None, node.stderr()
    report = split_report(node.stdout())
    assert sorted(report) == list(range(len(report)))
    assert len(report) >= pairs
    mean = report_matrix(report[100])
    estimates = np.array([report_matrix(report[count]) for count in range(51, 100)])
    assert np.allclose(mean, estimates.mean(axis=0), atol=2e-5)
    error = np.linalg.inv(transform_matrix(*truth)) @ mean
    assert np.linalg.norm(error[:3, 3]) < 0.03
    assert rotation_angle_deg(np.eye(4), error) < 0.3
    errors = log_lines(node.stderr(), "ERROR") + log_lines(node.stderr(), "FATAL")
    assert [line for line in errors if not (allowed_errors and re.fullmatch(allowed_errors, line))] == []
    return report


@pytest.fixture
def feeders():
    """Feeder processes; whatever a test left running is stopped after it."""
    started = []

    def start(env, *args, wait=True):
        feeder = FeederProcess(env, *args)
        started.append(feeder)
        if wait:
            feeder.wait_publishing()
        return feeder

    yield start
    for feeder in started:
        feeder.stop()


class Scene:
    """The structured scene from the parent and from the child mounted at TRUTH."""

    def __init__(self, seed=0):
        self.rng = np.random.default_rng(seed)
        self.points = structured_scene(seed, SPACING)
        self.to_child = np.linalg.inv(transform_matrix(*TRUTH))

    def parent(self, stamp):
        return make_cloud_msg(self.points + self.rng.normal(0, 0.005, self.points.shape), "lidar_top", stamp)

    def child(self, stamp):
        keep = self.rng.random(len(self.points)) < 0.7
        points = apply(self.to_child, self.points[keep]) + self.rng.normal(0, 0.005, (keep.sum(), 3))
        return make_cloud_msg(points, "lidar_rear", stamp)


def send_until_calibrated(node, feeder, scene, stamps):
    """Pairs in step, each awaited, until the mean is applied. The first pair may be lost: its two
    clouds can reach the node either way round, and the later one restarts the pairing."""
    for index, stamp in enumerate(stamps):
        count = report_count(node.stdout())
        if count >= COMPLETE:
            return
        before = len(feeder.received)
        feeder.send(scene.parent(stamp), scene.child(stamp), expect_output=False)
        if index > 0:
            wait_for(lambda: len(feeder.received) > before, 30,
                     "the merged cloud of the pair stamped %.1f (%d pairs reported)" % (stamp, count))


def settle(node, quiet=1.0, timeout=60):
    """Waits until the node has reported nothing new for `quiet` seconds."""
    last = [report_count(node.stdout()), time.monotonic()]

    def quiet_for_a_while():
        count = report_count(node.stdout())
        if count != last[0]:
            last[:] = [count, time.monotonic()]
        return time.monotonic() - last[1] > quiet

    wait_for(quiet_for_a_while, timeout, "the node to use up the pairs it had")


# --- faults -----------------------------------------------------------------------

@pytest.mark.parametrize("topic, how", [("child", signal.SIGKILL), ("parent", signal.SIGTERM)],
                         ids=["child driver killed", "parent driver stopped"])
def test_publisher_dies_and_comes_back(master, start_node, feeders, topic, how):
    node = start_node(*node_args())
    topics = {"parent": PARENT_TOPIC, "child": CHILD_TOPIC}
    drivers = {name: feeders(master.env, "--" + name, path, "--rate", 10) for name, path in topics.items()}
    wait_pairs(node, 30, "30 pairs")

    drivers[topic].stop(how)
    settle(node)
    assert node.proc.poll() is None
    before = report_count(node.stdout())
    assert before < COMPLETE

    feeders(master.env, "--" + topic, topics[topic], "--rate", 10)
    wait_pairs(node, COMPLETE + 5, "the calibration to complete after the %s came back" % topic)
    assert_calibrated(node, pairs=COMPLETE + 5)


def test_bag_played_again(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene()
    for count in range(30):
        feeder.send(scene.parent(1000.0 + 0.1 * count), scene.child(1000.0 + 0.1 * count))
    # The last parent's partner is lost, as a full subscriber queue drops one; then the bag starts over.
    feeder.parent.publish(scene.parent(1003.0))
    send_until_calibrated(node, feeder, scene, (1000.0 + 0.1 * k for k in itertools.count()))

    assert_calibrated(node)
    warnings = log_lines(node.stderr(), "WARN")
    assert len(warnings) == 1 and JUMP_LINE.match(warnings[0]), warnings
    which, was, now = JUMP_LINE.match(warnings[0]).groups()
    assert (which, float(was), float(now)) in [("parent", 1003.0, 1000.0), ("child", 1002.9, 1000.0)]


FAR_LINE = re.compile(r"^\[ostrel\] child cloud \(frame 'lidar_rear'\): (\d+) of its (\d+) points lie beyond "
                      r"10000 m on an axis; dropped as missing returns$")


@pytest.mark.skipif(SANITIZED, reason="the core and ostrel_calibrate suites run this arithmetic instrumented")
def test_child_clouds_with_points_at_the_float_limit(lockstep):
    """Drivers emit sentinels at 3.4e38: once moved or squared in float they overflowed and killed the node."""
    node, feeder = lockstep(*guess_args())
    scene = Scene()
    sentinel_stamps = set()

    class WithSentinels(Scene):
        def child(self, stamp):
            msg = scene.child(stamp)
            count = len(sentinel_stamps)
            if round(stamp * 10) % 3 == 0:  # every third pair
                points = np.frombuffer(msg.data, dtype=np.float32).reshape(-1, 8).copy()  # PCL's 32-byte points
                points[count % 7::100, count % 3] = 3.4e38 if count % 2 else -3.4e38
                msg.data = points.tobytes()
                sentinel_stamps.add(stamp)
            return msg

    with_sentinels = WithSentinels()
    with_sentinels.parent = scene.parent
    send_until_calibrated(node, feeder, with_sentinels, (1000.0 + 0.1 * k for k in itertools.count()))

    assert_calibrated(node)
    warnings = log_lines(node.stderr(), "WARN")
    # One line per such cloud, none for the others, nothing from PCL.
    assert len(warnings) == len(sentinel_stamps) > 30, warnings
    assert all(FAR_LINE.match(line) and int(FAR_LINE.match(line).group(1)) > 0 for line in warnings), warnings
    assert "Integer indices would overflow" not in node.stderr() and "eigen value" not in node.stderr()


def test_one_clock_restarts_before_the_other(lockstep):
    """Simulated time restarts: the child's stamps start over at 0 while the parent's go on for a while."""
    node, feeder = lockstep(*guess_args())
    scene = Scene(seed=1)
    for count in range(30):
        feeder.send(scene.parent(1000.0 + 0.1 * count), scene.child(1000.0 + 0.1 * count))
    stepping = itertools.count()
    # No pair can be matched now: the user must be told, not left waiting. Bounded: at most 30 s.
    for _ in range(300):
        k = next(stepping)
        feeder.send(scene.parent(1003.0 + 0.1 * k), scene.child(0.1 * k), expect_output=False)
        if any(NO_PAIR_LINE.match(line) for line in log_lines(node.stderr(), "WARN")):
            break
        time.sleep(0.1)
    assert any(NO_PAIR_LINE.match(line) for line in log_lines(node.stderr(), "WARN")), \
        "no pair can be matched, and the node says nothing:\n" + node.stderr()
    assert node.proc.poll() is None
    assert report_count(node.stdout()) == 30
    # Now the parent's clock restarts as well, in step with the child's.
    send_until_calibrated(node, feeder, scene, (0.1 * k for k in stepping))

    assert_calibrated(node)
    warnings = log_lines(node.stderr(), "WARN")
    jumps = [JUMP_LINE.match(line).groups() for line in warnings if JUMP_LINE.match(line)]
    assert [which for which, _, _ in jumps] == ["child", "parent"], warnings
    assert float(jumps[0][1]) == pytest.approx(1002.9) and float(jumps[0][2]) == 0.0


def test_one_topic_for_both_clouds(rospy, start_node):
    """The defaults put both clouds on points_raw: every cloud is then a pair with itself."""
    node = start_node()
    feeder = Feeder(rospy, "/points_raw", "/points_raw")
    try:
        feeder.wait_connected()
        scene = Scene(seed=2)
        for count in range(COMPLETE):
            msg = scene.parent(10.0 + 0.1 * count)
            before = len(feeder.received)
            feeder.parent.publish(msg)
            wait_for(lambda: len(feeder.received) > before, 30, "the merged cloud")
            assert feeder.received[-1].width == 2 * msg.width
    finally:
        feeder.close()
    report = assert_calibrated(node, truth=(0, 0, 0, 0, 0, 0))
    assert report[0][2] == "transformation from lidar_top to lidar_top"
    warnings = log_lines(node.stderr(), "WARN")
    assert any("both resolve to /points_raw" in line for line in warnings)
    # A cloud paired with itself aligns perfectly and means nothing.
    assert "[ostrel] Calibration complete: FAIL" in warnings


SILENT_LINE = re.compile(r"^\[ostrel\] No child cloud on /test/child in the last 5 s, while /test/parent brought "
                         r"(\d+): is that driver running, and is the topic name right\? The master knows these "
                         r"sensor_msgs/PointCloud2 topics: .*/test/parent.*$")


def test_silent_topic_is_named(lockstep):
    node, feeder = lockstep(*guess_args())
    scene = Scene(seed=3)
    # Only the parent's driver runs. Bounded: at most 15 s.
    for k in range(150):
        feeder.parent.publish(scene.parent(50.0 + 0.1 * k))
        if any(SILENT_LINE.match(line) for line in log_lines(node.stderr(), "WARN")):
            break
        time.sleep(0.1)
    silent = [SILENT_LINE.match(line) for line in log_lines(node.stderr(), "WARN") if SILENT_LINE.match(line)]
    assert silent, "one topic is silent, and the node says nothing:\n" + node.stderr()
    assert int(silent[0].group(1)) > 0
    assert report_count(node.stdout()) == 0


def test_node_waits_for_a_late_master(feeders):
    port = free_port()
    env = master_env("http://127.0.0.1:%d" % port)
    node = Node(types.SimpleNamespace(env=env), node_args())
    late = None
    try:
        wait_for(lambda: "Failed to contact master" in node.stderr() or node.proc.poll() is not None, 30,
                 "the node to look for the master")
        assert node.proc.poll() is None, node.stderr()
        assert "Ready. Waiting for data..." not in node.stdout()

        late = Master(port)
        node.wait_ready(60)
        feeders(late.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC, "--rate", 20)
        wait_pairs(node, COMPLETE, "the calibration to complete")
        # roscpp's own lines while it retried: "[registerPublisher] Failed to contact master at [...]. Retrying..."
        assert_calibrated(node, allowed_errors=r"\[\w+\] Failed to contact master at \[127\.0\.0\.1:%d\]\."
                                               r"  Retrying\.\.\." % port)
    finally:
        node.stop()
        if late:
            late.stop()


# --- load -------------------------------------------------------------------------

# About 0.6 s a registration in a release build, against a cloud pair every 50 ms. The sanitizer
# build is as far behind with small clouds, whose 100 registrations take a minute there, not half an hour.
LOAD_POINTS = 3000 if SANITIZED else 130000
# Above what the queues may hold by design at 130000 points (10 + 100 messages of 2 MB per topic,
# about 460 MB, with the working set beside it), below a leak of one cloud per pair over the run.
# AddressSanitizer's shadow memory and quarantine come on top.
RSS_BOUND_KIB = (768 + (1024 if SANITIZED else 0)) * 1024


def test_load_beyond_registration_speed(master, start_node, feeders):
    node = start_node(*node_args())
    feeder = feeders(master.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC, "--rate", 20,
                     "--points", LOAD_POINTS, wait=False)
    samples = []

    def calibrated_and_on():
        assert node.proc.poll() is None, "the node died under load:\n" + node.stderr()[-2000:]
        samples.append(vm_rss_kib(node.proc.pid))
        return report_count(node.stdout()) >= COMPLETE + 50

    wait_for(calibrated_and_on, CALIBRATION_TIMEOUT, "the calibration to complete under load")
    feeder.stop()
    assert_calibrated(node, pairs=COMPLETE + 50)
    assert max(samples) < RSS_BOUND_KIB, "peak VmRSS %d KiB" % max(samples)
    print("load: %d pairs reported of %d sent at 20 Hz, %d points; VmRSS first %d KiB, peak %d KiB"
          % (report_count(node.stdout()), feeder.sent(), LOAD_POINTS, samples[0], max(samples)))


# --- threads ----------------------------------------------------------------------

CALIBRATE = os.environ.get("OSTREL_CALIBRATE", "")
CORES = sorted(os.sched_getaffinity(0))
THREAD_LIMIT = max(64, 4 * len(CORES))   # what the process may have at its peak, whatever is asked
MAX_WORKERS = THREAD_LIMIT - 8           # of them the calibration's: the rest are kept for the process
CAP_LINE = re.compile(r"^\[ostrel\] (Option --threads|Option --ndt-threads|Parameter ndt_threads) is (\d+), more "
                      r"threads than (\d+) usable cores can run: (\d+) are used$")
REFUSED_LINE = re.compile(r"^\[ostrel\] the system refused to start another thread \(its limit of threads or "
                          r"processes is reached\): the calibration goes on with the (\d+) it has$")
# Root is not held to RLIMIT_NPROC, so root's limited runs are a user of their own, whose threads no other
# program (another suite's limited runs included) shares: the count is per user, machine-wide.
LIMITED_UID = 40000 + os.getpid() % 20000


def threads_of_user(uid):
    """Threads now running under real user `uid`: what RLIMIT_NPROC counts against."""
    count = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/status" % pid) as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def under_thread_limit(threads):
    """A child process that may start `threads` threads in all, its own first one included."""
    uid = LIMITED_UID if os.geteuid() == 0 else os.getuid()
    limit = threads_of_user(uid) + threads

    def limit_threads():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(LIMITED_UID)
            os.setuid(LIMITED_UID)
        resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    return limit_threads


def write_pcd(path, points):
    xyzi = np.hstack([points, np.zeros((len(points), 1))]).astype(np.float32)
    header = ("VERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH %d\nHEIGHT 1\n"
              "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS %d\nDATA binary\n" % (len(xyzi), len(xyzi)))
    with open(path, "wb") as pcd:
        pcd.write(header.encode() + xyzi.tobytes())
    os.chmod(path, 0o644)


@pytest.fixture(scope="module")
def pcd_pair():
    """The test scene's pair as PCD files, in a folder every user may read (root's limited runs are another's)."""
    assert CALIBRATE, "OSTREL_CALIBRATE must name the ostrel_calibrate executable"
    folder = tempfile.mkdtemp(prefix="ostrel-threads-")
    os.chmod(folder, 0o755)
    scene = Scene(seed=4)
    write_pcd(os.path.join(folder, "parent.pcd"), scene.points)
    write_pcd(os.path.join(folder, "child.pcd"), apply(scene.to_child, scene.points[scene.rng.random(len(scene.points)) < 0.7]))
    copy_runnable_by_anyone(os.path.join(folder, "bin"))
    yield folder
    shutil.rmtree(folder)


def copy_runnable_by_anyone(folder):
    """ostrel_calibrate and the project's libraries it loads, copied where every user may read them: root's
    limited runs are another user's, who may not reach into the build (a clone in a private folder)."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    build_libraries = glob.glob(os.path.join(os.path.dirname(os.path.dirname(CALIBRATE)), "libostrel_*.so*"))
    for path in [CALIBRATE] + build_libraries:
        shutil.copy(path, folder)
        os.chmod(os.path.join(folder, os.path.basename(path)), 0o755)


def calibrate_pcd(folder, *options, prefix=(), limit=None):
    # The copy's libraries come first: the build's own path, in the executable, yields to LD_LIBRARY_PATH.
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:9", ROS_HOME=folder,
               LD_LIBRARY_PATH=os.path.join(folder, "bin"))
    env.pop("ROSCONSOLE_FORMAT", None)
    guess = [arg for name, value in zip(("x", "y", "z", "roll", "pitch", "yaw"), GUESS)
             for arg in ("--" + name, repr(value))]
    calibrate = os.path.join(folder, "bin", os.path.basename(CALIBRATE))
    return subprocess.run(list(prefix) + [calibrate, "parent.pcd", "child.pcd"] + guess + list(options), cwd=folder,
                          env=env, capture_output=True, text=True, timeout=CALIBRATION_TIMEOUT,
                          preexec_fn=under_thread_limit(limit) if limit else None)


# Each run's report must be the report of the thread count it ends up with, byte for byte: the NDT sums
# its blocks in an order fixed by that count, whichever threads run them.
# (name, options, CPU set (None: as it is; 1 or 2: that many of the allowed cores), threads allowed,
#  the options giving the same report, the one line said)
THREAD_CASES = [
    ("far more than the cap", ["--threads", "100000"], None, THREAD_LIMIT,
     ["--threads", str(MAX_WORKERS)], ("cap", "Option --threads", 100000)),
    ("the largest int, long name", ["--ndt-threads", "2147483647"], None, THREAD_LIMIT,
     ["--threads", str(MAX_WORKERS)], ("cap", "Option --ndt-threads", 2147483647)),
    ("the system refuses most", ["--threads", "40"], None, 6, ["--threads", "40"], ("refused", 6)),
    ("the system refuses every other thread", ["--threads", "8"], None, 1, ["--threads", "8"], ("refused", 1)),
    ("all cores of one allowed", ["--threads", "0"], 1, 1, ["--threads", "1"], None),
    ("all cores of two allowed", ["--threads", "0"], 2, 2, ["--threads", "2"], None),
]


# Instrumented, a calibration of this pair takes half a minute: the sanitizer build keeps the two that
# start and refuse the most threads.
SANITIZED_THREAD_CASES = ("far more than the cap", "the system refuses most")


@pytest.mark.parametrize("name, options, cpus, allowed, same_as, line", THREAD_CASES,
                         ids=[case[0] for case in THREAD_CASES])
def test_threads_asked_for_and_refused(pcd_pair, name, options, cpus, allowed, same_as, line):
    """No setting takes more threads than max(64, 4 x usable cores), a thread the system refuses means
    fewer, never a hang, and the answer stays the one of the threads asked for. Each under a thread limit
    the kernel holds the process to: a run that started one thread too many would say it was refused."""
    if SANITIZED and name not in SANITIZED_THREAD_CASES:
        pytest.skip("the Release build runs it")
    if cpus is not None and len(CORES) < cpus:
        pytest.skip("%d usable cores, %d needed" % (len(CORES), cpus))
    probe = subprocess.run([os.path.join(pcd_pair, "bin", os.path.basename(CALIBRATE)), "--help"],
                           env=dict(os.environ, LD_LIBRARY_PATH=os.path.join(pcd_pair, "bin")),
                           preexec_fn=under_thread_limit(2), capture_output=True)
    if probe.returncode != 0:
        pytest.skip("the executable cannot run as user %d here" % LIMITED_UID)
    prefix = ["taskset", "-c", ",".join(map(str, CORES[:cpus]))] if cpus else []
    limited = calibrate_pcd(pcd_pair, *options, prefix=prefix, limit=allowed)
    reference = calibrate_pcd(pcd_pair, *same_as)

    assert limited.returncode == reference.returncode == 0, limited.stderr[-3000:]
    assert limited.stdout == reference.stdout
    warnings = log_lines(limited.stderr, "WARN")
    if line is None:
        assert warnings == []
    elif line[0] == "cap":
        assert len(warnings) == 1 and CAP_LINE.match(warnings[0]), warnings
        assert CAP_LINE.match(warnings[0]).groups() == (line[1], str(line[2]), str(len(CORES)), str(MAX_WORKERS))
    else:
        assert len(warnings) == 1 and REFUSED_LINE.match(warnings[0]), warnings
        assert int(REFUSED_LINE.match(warnings[0]).group(1)) == line[1]


def threads_of(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    except OSError:
        return 0


def test_node_asked_for_every_thread_there_is(lockstep):
    """The node took 32 000 threads for this and aborted on its first pair."""
    node, feeder = lockstep("_ndt_threads:=2147483647", *guess_args())
    peak = [threads_of(node.proc.pid)]

    class Sampled(Scene):
        def parent(self, stamp):
            peak.append(threads_of(node.proc.pid))
            return Scene.parent(self, stamp)

    send_until_calibrated(node, feeder, Sampled(seed=5), (1000.0 + 0.1 * k for k in itertools.count()))
    peak.append(threads_of(node.proc.pid))

    assert_calibrated(node)
    assert max(peak) <= THREAD_LIMIT, "peak %d threads" % max(peak)
    warnings = log_lines(node.stderr(), "WARN")
    assert [CAP_LINE.match(line).groups() for line in warnings if CAP_LINE.match(line)] == \
        [("Parameter ndt_threads", "2147483647", str(len(CORES)), str(MAX_WORKERS))], warnings


# --- memory and stopping ----------------------------------------------------------

WAITING_LINE = re.compile(r"^\[ostrel\] The clouds waiting to be paired hold \d+ MB \((\d+) parent, 0 child clouds\), "
                          r"more than max_waiting_mb 16: they are dropped and pairing starts over\. Is one topic "
                          r"silent, or are its stamps far from the other's\?$")


def limited_memory():
    """In the node's process before it starts: a fault that grows without bound ends there, not in the machine."""
    if not SANITIZED:  # AddressSanitizer reserves terabytes of address space up front
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def test_clouds_waiting_for_a_silent_partner_are_bounded(master, start_node, feeders):
    """Only the parent's driver runs: its clouds used to pile up, a hundred of them, waiting for a partner."""
    node = start_node(*node_args(), "_max_waiting_mb:=16", preexec_fn=limited_memory)
    feeder = feeders(master.env, "--parent", PARENT_TOPIC, "--rate", 20, "--points", 130000, "--pairs", 150)
    samples = []

    def past_the_policy_queue():
        assert node.proc.poll() is None, node.stderr()[-2000:]
        samples.append(vm_rss_kib(node.proc.pid))
        return feeder.sent() == 150

    wait_for(past_the_policy_queue, 120, "150 parent clouds")
    time.sleep(0.5)
    dropped = [WAITING_LINE.match(line) for line in log_lines(node.stderr(), "WARN") if WAITING_LINE.match(line)]
    # Said once while it lasts; the clouds of 2 MB each are dropped once 16 MB is passed.
    assert len(dropped) == 1, node.stderr()
    assert 7 <= int(dropped[0].group(1)) <= 10
    if not SANITIZED:
        # A hundred clouds would add 200 MB; the bound keeps eight.
        assert max(samples) - samples[0] < 120 * 1024, samples
    # The bound drops what waits, not the pairing: pairs come once both drivers run.
    feeders(master.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC, "--rate", 20, "--points", 130000)
    wait_pairs(node, 3, "pairs once both drivers run")


def test_ctrl_c_during_a_long_registration(master, start_node, feeders, tmp_path):
    """Every cloud kept whole: one registration takes seconds, and Ctrl-C used to wait for it to finish."""
    result = tmp_path / "result.yaml"
    result.write_text("kept\n")
    node = start_node(*node_args(), "_voxel_size:=0.01", "_result_file:=" + str(result))
    feeders(master.env, "--parent", PARENT_TOPIC, "--child", CHILD_TOPIC, "--rate", 10, "--points", LOAD_POINTS)
    wait_pairs(node, 1, "the first pair")
    node.proc.send_signal(signal.SIGINT)  # while the next pair registers
    assert node.proc.wait(CALIBRATION_TIMEOUT) == 0
    assert log_lines(node.stdout(), "INFO")[-1] == "[ostrel] END"
    assert re.search(r"\[ostrel\] stopped after pair \d+: no averaged result", node.stderr())
    assert result.read_text() == "kept\n" and sorted(path.name for path in tmp_path.iterdir()) == ["result.yaml"]
