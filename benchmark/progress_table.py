#!/usr/bin/python3
"""How far ostrel_calibrate's progress line is from the time really left.

    benchmark/progress_table.py [--build DIR] [--threads 1,2,4] [--runs 3] PAIR_DIR [PAIR_DIR ...]
    benchmark/progress_table.py [--build DIR] [--threads 1,2,4] [--runs 3] --rig PARENT.pcd CHILD.pcd [CHILD.pcd ...]

Each PAIR_DIR holds parent.pcd and child.pcd, and guess.txt ("x y z roll pitch
yaw", m and rad) for the runs from a guess (without it, only the runs with
--auto-guess). Every pair is calibrated by the real ostrel_calibrate from its
guess and with --auto-guess, on each thread count, --runs times, its standard
error read line by line as it comes. With --rig the files are one rig's,
calibrated in one run with --auto-guess, and only the lines shown as they come
count: the rig's own line (of all the children's pairs), else the first
child's until the next child's block (the others' lines are held until the
children before them are shown). For each
progress line ("pair N of M, E s elapsed, about R s remaining") the time really
left is the time from the line to the end of the process; a line counts from a
tenth of the run on (E at least a tenth of the run since the progress started).
The error of a line is |R - left| / left, less the line's rounding (R is
printed to 0.1 s below 10 s, to 1 s above), and the table gives the worst error of the counted
lines of each case over its runs, the median run's length, and the load
average. Prints a Markdown table.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

LINE = re.compile(rb"^pair (\d+) of (\d+), ([0-9.]+) s elapsed, about ([0-9.]+) s remaining$")


def command(bin_dir, pair_dir, threads, auto_guess, rig=None):
    args = [os.path.join(bin_dir, "ostrel_calibrate"), "--threads", str(threads)]
    if rig:
        return args + ["--auto-guess"] + rig
    if auto_guess:
        args.append("--auto-guess")
    else:
        with open(os.path.join(pair_dir, "guess.txt")) as guess:
            values = guess.read().split()
        for name, value in zip(["--x", "--y", "--z", "--roll", "--pitch", "--yaw"], values):
            args += [name, value]
    return args + [os.path.join(pair_dir, "parent.pcd"), os.path.join(pair_dir, "child.pcd")]


def rounding(said):
    """Half the last printed digit of a time left: an estimate that close is printed as the true time."""
    return 0.05 if said < 10.0 else 0.5


def run_once(args):
    """(worst error of the counted lines, run length in s, every line as (elapsed, said, left))."""
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = []
    held = False
    for raw in process.stderr:
        arrived = time.monotonic()
        held = held or raw.startswith(b"Child 2 of ")
        match = LINE.match(raw.rstrip(b"\n"))
        if match and (not held or match.group(2) != b"101"):
            seen.append((arrived, float(match.group(3)), float(match.group(4))))
    process.wait()
    ended = time.monotonic()
    if not seen:
        raise RuntimeError("no progress line from " + " ".join(args))
    start = seen[0][0] - seen[0][1]
    length = ended - start
    lines = [(elapsed, said, ended - arrived) for arrived, elapsed, said in seen]
    counted = [max(0.0, abs(said - left) - rounding(said)) / left for elapsed, said, left in lines
               if elapsed >= 0.1 * length]
    return (max(counted) if counted else 0.0), length, lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("OSTREL_BUILD_DIR", "build-release"))
    parser.add_argument("--threads", default="1,2,4")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--verbose", action="store_true", help="every line of every run on standard error")
    parser.add_argument("--rig", action="store_true", help="the files are one rig's parent and children")
    parser.add_argument("pairs", nargs="+")
    options = parser.parse_args()
    bin_dir = os.path.join(options.build, "devel", "lib", "ostrel")
    print("| pair | start | threads | worst error from a tenth on | run (s, median) | load |")
    print("|---|---|---|---|---|---|")
    cases = [("rig of %d children" % (len(options.pairs) - 1), True)] if options.rig else [
        (pair_dir, auto_guess) for pair_dir in options.pairs for auto_guess in (False, True)
        if auto_guess or os.path.exists(os.path.join(pair_dir, "guess.txt"))]
    for pair_dir, auto_guess in cases:
        for threads in [int(t) for t in options.threads.split(",")]:
            args = command(bin_dir, pair_dir, threads, auto_guess, options.pairs if options.rig else None)
            errors, lengths = [], []
            load = os.getloadavg()[0]
            for _ in range(options.runs):
                error, length, lines = run_once(args)
                errors.append(error)
                lengths.append(length)
                if options.verbose:
                    print(os.path.basename(pair_dir.rstrip("/")), threads, auto_guess, file=sys.stderr)
                    for elapsed, said, left in lines:
                        print("  %6.2f s: said %6.2f, left %6.2f" % (elapsed, said, left), file=sys.stderr)
            print("| %s | %s | %d | %.0f %% | %.2f | %.1f |" % (
                os.path.basename(pair_dir.rstrip("/")), "search" if auto_guess else "guess", threads,
                100 * max(errors), statistics.median(lengths), load), flush=True)

if __name__ == "__main__":
    main()
