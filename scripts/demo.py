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
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
from ostrel_tools import (AVERAGED_AT, Master, report_command, report_count, report_matrix,  # noqa: E402
                          report_pose, rotation_angle_deg, split_report, transform_matrix)

MAX_TRANSLATION_CM = 2.0
MAX_ROTATION_DEG = 0.2


def parse_truth(text):
    number = r"(-?[0-9.]+)"
    match = re.search(r"True transform x: {0} y: {0} z: {0} roll: {0} pitch: {0} yaw: {0}".format(number), text)
    return tuple(float(v) for v in match.groups()) if match else None


def parse_averaged(text):
    """The report lines of the first pair handled with the averaged transform, once complete."""
    lines = split_report(text).get(AVERAGED_AT)
    return lines if lines and report_matrix(lines) is not None else None


def report(truth, lines):
    matrix = report_matrix(lines)
    command = report_command(lines)
    translation_error_cm = 100 * np.linalg.norm(matrix[:3, 3] - np.array(truth[:3]))
    rotation_error_deg = rotation_angle_deg(transform_matrix(*truth), matrix)
    x, y, z, yaw, pitch, roll = report_pose(lines)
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
    print("To publish this transform (where the tf package is installed, the report's own line does the same):")
    print("  " + command.replace("rosrun tf ", "rosrun ostrel ", 1))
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
    parser.add_argument("--build", default=os.environ.get("OSTREL_BUILD_DIR", os.path.join(ROOT, "build-release")))
    parser.add_argument("--timeout", type=float, default=600, help="seconds to wait for the averaged transform")
    args = parser.parse_args()

    out_dir = os.path.join(args.build, "demo")
    os.makedirs(out_dir, exist_ok=True)
    log_path = os.path.join(out_dir, "demo.log")
    setup = os.path.join(args.build, "devel", "setup.bash")
    try:
        master = Master()
    except AssertionError:
        print("ostrel demo: the ROS master did not come up")
        return 2
    print("ostrel demo: private ROS master on port %d, output in %s" % (master.port, log_path), flush=True)
    with open(log_path, "w") as log:
        launch = subprocess.Popen(["bash", "-c", 'source "$0" && exec roslaunch ostrel demo.launch', setup],
                                  env=master.env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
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
            count = report_count(text) - 1
            if count >= 0 and count != shown and time.monotonic() - shown_at > 2:
                print("  registering pair %d of %d" % (count, AVERAGED_AT), flush=True)
                shown, shown_at = count, time.monotonic()
            time.sleep(0.5)
        text = open(log_path, encoding="utf-8", errors="replace").read()
        truth = parse_truth(text)
        if not (result and truth):
            print("ostrel demo: no averaged transform within %.0f s; last lines of the output:" % args.timeout)
            print("\n".join(text.splitlines()[-20:]))
            return 2
        print("  averaged transform applied at pair %d" % AVERAGED_AT, flush=True)
        within = report(truth, result)
        picture = os.path.join(out_dir, "convergence.png")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "plot_report.py"), log_path, picture],
                       stdout=subprocess.DEVNULL, check=False)
        print()
        print("Estimates per pair plotted to %s" % picture)
        print("ostrel demo: calibration %s" % ("within bounds" if within else "MISSED the bounds"))
        return 0 if within else 1
    finally:
        stop(launch)
        master.stop()


if __name__ == "__main__":
    sys.exit(main())
