#!/usr/bin/python3
"""Runs the demo: two simulated LiDARs and the calibrator under a private ROS master.

Waits until the averaged transform is applied, prints it beside the simulator's
true mounting with the errors, stops everything it started and exits non-zero
when the calibration misses the bound.
"""
import argparse
import math
import os
import re
import signal
import socket
import subprocess
import sys
import time
import xmlrpc.client

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_TRANSLATION_CM = 2.0
MAX_ROTATION_DEG = 0.2
AVERAGED_COUNT = 100


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def rotation(roll, pitch, yaw):
    cr, sr, cp, sp, cy, sy = (math.cos(roll), math.sin(roll), math.cos(pitch), math.sin(pitch),
                              math.cos(yaw), math.sin(yaw))
    rz = np.array([[cy, -sy, 0], [sy, cy, 0], [0, 0, 1]])
    ry = np.array([[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]])
    rx = np.array([[1, 0, 0], [0, cr, -sr], [0, sr, cr]])
    return rz @ ry @ rx


def wait_for_master(uri, timeout=30):
    master = xmlrpc.client.ServerProxy(uri)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            master.getPid("/ostrel_demo")
            return True
        except OSError:
            time.sleep(0.1)
    return False


def parse_truth(text):
    number = r"(-?[0-9.]+)"
    match = re.search(r"True transform x: {0} y: {0} z: {0} roll: {0} pitch: {0} yaw: {0}".format(number), text)
    return tuple(float(v) for v in match.groups()) if match else None


def parse_averaged(text):
    """The command line and matrix of the first pair handled with the averaged transform."""
    lines = text.splitlines()
    try:
        start = lines.index(str(AVERAGED_COUNT))
        block = lines[start:start + 10]
        command = block[2]
        matrix = np.array([[float(v) for v in row.split()] for row in block[5:9]])
        return command, matrix
    except (ValueError, IndexError):
        return None


def last_count(text):
    counts = re.findall(r"^(\d+)$", text, re.M)
    return int(counts[-1]) if counts else None


def report(truth, command, matrix):
    true_rotation = rotation(*truth[3:])
    translation_error_cm = 100 * np.linalg.norm(matrix[:3, 3] - np.array(truth[:3]))
    relative = true_rotation.T @ matrix[:3, :3]
    rotation_error_deg = math.degrees(math.acos(max(-1.0, min(1.0, (np.trace(relative) - 1) / 2))))
    words = command.split()
    x, y, z, yaw, pitch, roll = (float(w) for w in words[3:9])
    print()
    print("%-12s %10s %10s %10s %10s %10s %10s" % ("", "x (m)", "y (m)", "z (m)", "roll (°)", "pitch (°)", "yaw (°)"))
    print("%-12s %10.4f %10.4f %10.4f %10.3f %10.3f %10.3f" % (
        "calibrated", x, y, z, math.degrees(roll), math.degrees(pitch), math.degrees(yaw)))
    print("%-12s %10.4f %10.4f %10.4f %10.3f %10.3f %10.3f" % (
        "true", truth[0], truth[1], truth[2], *(math.degrees(a) for a in truth[3:])))
    print()
    print("translation error: %.2f cm (bound %.1f cm)" % (translation_error_cm, MAX_TRANSLATION_CM))
    print("rotation error:    %.3f deg (bound %.1f deg)" % (rotation_error_deg, MAX_ROTATION_DEG))
    print()
    print("To publish this transform:")
    print("  " + command)
    return translation_error_cm <= MAX_TRANSLATION_CM and rotation_error_deg <= MAX_ROTATION_DEG


def stop(proc, timeout=20):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build")))
    parser.add_argument("--timeout", type=float, default=600, help="seconds to wait for the averaged transform")
    args = parser.parse_args()

    port = free_port()
    env = dict(os.environ, ROS_MASTER_URI="http://127.0.0.1:%d" % port, ROS_IP="127.0.0.1",
               ROS_HOSTNAME="127.0.0.1", ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
    out_dir = os.path.join(args.build, "demo")
    os.makedirs(out_dir, exist_ok=True)
    log_path = os.path.join(out_dir, "demo.log")
    setup = os.path.join(args.build, "devel", "setup.bash")
    print("ostrel demo: private ROS master on port %d, output in %s" % (port, log_path), flush=True)

    master = subprocess.Popen(["/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for_master(env["ROS_MASTER_URI"]):
        print("ostrel demo: the ROS master did not come up")
        stop(master)
        return 2
    with open(log_path, "w") as log:
        launch = subprocess.Popen(["bash", "-c", 'source "$0" && exec roslaunch ostrel demo.launch', setup],
                                  env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + args.timeout
        shown, shown_at = None, 0.0
        result = None
        while time.monotonic() < deadline and launch.poll() is None:
            text = open(log_path, encoding="utf-8", errors="replace").read()
            result = parse_averaged(text)
            truth = parse_truth(text)
            if result and truth:
                break
            count = last_count(text)
            if count is not None and count != shown and time.monotonic() - shown_at > 2:
                print("  registering pair %d of %d" % (count, AVERAGED_COUNT), flush=True)
                shown, shown_at = count, time.monotonic()
            time.sleep(0.5)
        text = open(log_path, encoding="utf-8", errors="replace").read()
        truth = parse_truth(text)
        if not (result and truth):
            print("ostrel demo: no averaged transform within %.0f s; last lines of the output:" % args.timeout)
            print("\n".join(text.splitlines()[-20:]))
            return 2
        print("  averaged transform applied at pair %d" % AVERAGED_COUNT, flush=True)
        within = report(truth, *result)
        picture = os.path.join(out_dir, "convergence.png")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "plot_report.py"), log_path, picture],
                       stdout=subprocess.DEVNULL, check=False)
        print()
        print("Estimates per pair plotted to %s" % picture)
        print("ostrel demo: calibration %s" % ("within bounds" if within else "MISSED the bounds"))
        return 0 if within else 1
    finally:
        stop(launch)
        stop(master)


if __name__ == "__main__":
    sys.exit(main())
