#!/usr/bin/python3
"""The time offset between the two LiDARs measured from the drive, by ostrel_calibrate.

    benchmark/time_offset_table.py [--build DIR] [--jobs N] [--speeds 5,10] [--errors 0,20,40]
                                   [--offset-ms 10] [--paths slalom,curve,straight]

For every speed, path and stamp error, ostrel_sim_bag records 101 pairs of the
rig driving with the child's sweeps --offset-ms after the parent's and its
stamps a further stamp error late; the real ostrel_calibrate calibrates each
bag from a rough guess on one thread, not told the offset. The table gives the
error of the result, its verdict and the time_offset_ms of the result file.
Then, for the slalom at each speed with the largest error, the CPU time of the
same calibration with the true offset given (--time-offset-ms), two runs each:
what measuring the offset costs. Prints Markdown tables (docs/driving.md holds them).
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import driving_table  # noqa: E402
from driving_table import WRONG_CM, WRONG_DEG  # noqa: E402


def record(bin_dir, bag, speed, path, offset_ms, error_ms):
    driving_table.record(bin_dir, bag, speed, path, offset_ms, ["--stamp-error-ms", str(error_ms)])


def short_reason(reasons):
    first = driving_table.first_failure(reasons)
    return "motion" if first.startswith("the rig moved") else "spread" if "disagree" in first else first


def calibrate(bin_dir, bag, result, extra=()):
    """The result file's error, verdict, time_offset_ms and whether it was measured, and the run's CPU seconds."""
    process = subprocess.Popen(driving_table.calibrate_command(bin_dir, bag, result, extra), stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    said = process.stderr.read()
    _, _, usage = os.wait4(process.pid, 0)
    values, reasons = driving_table.read_result(result)
    error_cm, error_deg = driving_table.error_from_truth(values)
    return (error_cm, error_deg, values["pass"], (values.get("time_offset_ms"), "measured from the drive" in said),
            short_reason(reasons), usage.ru_utime + usage.ru_stime)


def run_case(bin_dir, work, speed, path, offset_ms, error_ms, repeats=0):
    bag = os.path.join(work, f"{path}-{speed}-{error_ms}.bag")
    record(bin_dir, bag, speed, path, offset_ms, error_ms)
    outcome = calibrate(bin_dir, bag, bag[:-4] + ".yaml")
    costs = []
    for _ in range(repeats):  # measured, then given, alternately
        costs.append((calibrate(bin_dir, bag, bag[:-4] + ".m.yaml")[5],
                      calibrate(bin_dir, bag, bag[:-4] + ".g.yaml", ["--time-offset-ms", str(-error_ms)])[5]))
    os.remove(bag)
    return (speed, path, error_ms), outcome, costs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("OSTREL_BUILD_DIR",
                                                          os.path.join(os.path.dirname(HERE), "build-release")))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--speeds", default="5,10")
    parser.add_argument("--errors", default="0,20,40")
    parser.add_argument("--offset-ms", type=float, default=10.0)
    parser.add_argument("--paths", default="slalom,curve,straight")
    args = parser.parse_args()
    bin_dir = os.path.join(args.build, "devel", "lib", "ostrel")
    errors = [float(e) for e in args.errors.split(",")]
    cases = [(float(s), p, e, 2 if p == "slalom" and e == max(errors) else 0)
             for s in args.speeds.split(",") for p in args.paths.split(",") for e in errors]
    with tempfile.TemporaryDirectory(prefix="ostrel-offset.") as work:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda c: run_case(bin_dir, work, c[0], c[1], args.offset_ms, c[2], c[3]), cases))
    print(f"child's sweeps {args.offset_ms:g} ms after the parent's; its stamps a further stamp error late\n")
    print("| speed (m/s) | path | stamp error (ms) | stamps say (ms) | error cm / deg | verdict | time_offset_ms | wrong and PASS |")
    print("| ---: | --- | ---: | ---: | ---: | --- | ---: | --- |")
    for (speed, path, error_ms), outcome, _ in rows:
        error_cm, error_deg, passed, (offset, measured), reason, _ = outcome
        wrong = error_cm > WRONG_CM or error_deg > WRONG_DEG
        verdict = "PASS" if passed else f"FAIL ({reason})"
        offset_text = "-" if offset is None else f"{offset:.1f}" + ("" if measured else " (stamps)")
        print(f"| {speed:g} | {path} | {error_ms:g} | {args.offset_ms + error_ms:g} | {error_cm:.2f} / {error_deg:.3f} | "
              f"{verdict} | {offset_text} | {'**yes**' if wrong and passed else 'no'} |")
    print("\n| drive | CPU s, measured | CPU s, given | ratio |")
    print("| --- | ---: | ---: | ---: |")
    for (speed, path, error_ms), _, costs in rows:
        if costs:
            measured, given = sum(c[0] for c in costs) / len(costs), sum(c[1] for c in costs) / len(costs)
            print(f"| {path} {speed:g} m/s, stamps {error_ms:g} ms late | {measured:.2f} | {given:.2f} | {measured / given:.3f} |")


if __name__ == "__main__":
    main()
