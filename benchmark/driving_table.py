#!/usr/bin/python3
"""Error and verdict of ostrel_calibrate on recordings of the simulated rig driving.

    benchmark/driving_table.py [--build DIR] [--jobs N] [--speeds 0,2,5,10,15] [--offsets 0,30,50]

For every speed, path (straight, curve) and stamp offset, ostrel_sim_bag records
101 pairs of the rig driving through the yard, and the real ostrel_calibrate
calibrates the bag from a rough guess on one thread; the table gives how far
the result is from the true mounting and what the verdict said. Standing still
the path and offset change nothing, so speed 0 is one row. Prints a Markdown
table (docs/driving.md holds one).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
import ostrel_tools  # noqa: E402

TRUTH = (1.2, -0.45, 0.3, 0.03, -0.05, 0.21)
GUESS = (1.4, -0.25, 0.2, 0.02, -0.04, 0.262)
POSE_KEYS = ("x", "y", "z", "roll", "pitch", "yaw")
WRONG_CM, WRONG_DEG = 5.0, 0.5


def read_result(path):
    """The pose, the verdict and its reasons from a result file."""
    values, reasons, in_reasons = {}, [], False
    with open(path) as result:
        for line in result:
            match = re.match(r"^(\w+): (.*)$", line)
            if match and match.group(1) in POSE_KEYS + ("time_offset_ms",):
                values[match.group(1)] = float(match.group(2))
            if line.startswith("  pass: "):
                values["pass"] = line.split(": ")[1].strip() == "true"
            if line.startswith("  reasons:"):
                in_reasons = True
            elif in_reasons and line.startswith("    - "):
                reasons.append(line.strip()[2:].strip('"'))
            elif in_reasons:
                in_reasons = False
    return values, reasons


def record(bin_dir, bag, speed, path, offset_ms, extra=()):
    """The simulated rig driving `path` at `speed`, the child stamped `offset_ms` after the parent."""
    subprocess.run([os.path.join(bin_dir, "ostrel_sim_bag"), bag, *map(str, TRUTH), "--speed", str(speed), "--path",
                    path, "--offset-ms", str(offset_ms), *extra], check=True, stdout=subprocess.DEVNULL)


def calibrate_command(bin_dir, bag, result, extra=()):
    """ostrel_calibrate on the recording from the rough guess, on one thread."""
    guess = sum(([f"--{k}", str(v)] for k, v in zip(POSE_KEYS, GUESS)), [])
    return [os.path.join(bin_dir, "ostrel_calibrate"), "--bag", bag, "--parent-topic", "/lidar_parent/points",
            "--child-topic", "/lidar_child/points", "--threads", "1", "--result-file", result, *guess, *extra]


def error_from_truth(values):
    """Distance (cm) and angle (deg) between a result file's pose and the true mounting."""
    found = ostrel_tools.transform_matrix(*(values[k] for k in POSE_KEYS))
    truth = ostrel_tools.transform_matrix(*TRUTH)
    error_cm = 100.0 * float(((found[:3, 3] - truth[:3, 3]) ** 2).sum() ** 0.5)
    return error_cm, ostrel_tools.rotation_angle_deg(found, truth)


def run_case(bin_dir, work, speed, path, offset_ms):
    bag = os.path.join(work, f"{path}-{speed}-{offset_ms}.bag")
    result = bag[:-4] + ".yaml"
    record(bin_dir, bag, speed, path, offset_ms)
    run = subprocess.run(calibrate_command(bin_dir, bag, result), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    os.remove(bag)
    if run.returncode not in (0, 2):
        return speed, path, offset_ms, None, run.stderr.strip().splitlines()[-1:]
    values, reasons = read_result(result)
    error_cm, error_deg = error_from_truth(values)
    return speed, path, offset_ms, (error_cm, error_deg, values["pass"], values.get("time_offset_ms")), reasons


def first_failure(reasons):
    return reasons[0].split(":")[0] if reasons else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("OSTREL_BUILD_DIR",
                                                          os.path.join(os.path.dirname(HERE), "build-release")))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--speeds", default="0,2,5,10,15")
    parser.add_argument("--offsets", default="0,30,50")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "devel", "lib", "ostrel")
    cases = []
    for speed in [float(s) for s in args.speeds.split(",")]:
        for path in ("straight", "curve"):
            for offset in [float(o) for o in args.offsets.split(",")]:
                if speed > 0 or (path == "straight" and offset == 0):
                    cases.append((speed, path, offset))
    with tempfile.TemporaryDirectory(prefix="ostrel-driving.") as work:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda case: run_case(bin_dir, work, *case), cases))
    print("| speed (m/s) | path | offset (ms) | error (cm) | error (deg) | verdict | time_offset_ms | wrong and PASS | first reason |")
    print("| ---: | --- | ---: | ---: | ---: | --- | ---: | --- | --- |")
    for speed, path, offset, outcome, reasons in rows:
        if outcome is None:
            print(f"| {speed:g} | {path} | {offset:g} | - | - | error | - | - | {' '.join(reasons)} |")
            continue
        error_cm, error_deg, passed, time_offset = outcome
        wrong = error_cm > WRONG_CM or error_deg > WRONG_DEG
        offset_text = "-" if time_offset is None else f"{time_offset:.1f}"
        print(f"| {speed:g} | {path if speed > 0 else 'still'} | {offset:g} | {error_cm:.2f} | {error_deg:.3f} | "
              f"{'PASS' if passed else 'FAIL'} | {offset_text} | {'**yes**' if wrong and passed else 'no'} | "
              f"{first_failure(reasons) if not passed else ''} |")


if __name__ == "__main__":
    main()
