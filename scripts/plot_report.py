#!/usr/bin/python3
"""Plots the estimates of a saved ostrel report (the node's standard output).

x, y, z and yaw, pitch, roll against the pair count, with the averaging
window shaded and the averaged transform drawn across, written to a PNG.

    plot_report.py ostrel.log convergence.png
"""
import argparse
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from ostrel_tools import AVERAGED_AT, FIRST_AVERAGED, report_pose, split_report  # noqa: E402


def read_estimates(text):
    """{count: (x, y, z, yaw, pitch, roll)} from the report; log lines are skipped."""
    poses = {count: report_pose(lines) for count, lines in split_report(text).items()}
    return {count: pose for count, pose in poses.items() if pose is not None}


def plot(estimates, output):
    counts = sorted(estimates)
    registered = [c for c in counts if c < AVERAGED_AT]
    mean = estimates.get(AVERAGED_AT)
    # One panel a quantity, each with its own scale, so that the spread inside the window shows.
    panels = (("x (m)", 0, 1.0), ("yaw (deg)", 3, 180 / math.pi), ("y (m)", 1, 1.0),
              ("pitch (deg)", 4, 180 / math.pi), ("z (m)", 2, 1.0), ("roll (deg)", 5, 180 / math.pi))
    figure, grid = plt.subplots(3, 2, sharex=True, figsize=(11, 8))
    for axes, (label, column, scale) in zip(grid.flat, panels):
        axes.plot(registered, [estimates[c][column] * scale for c in registered], ".-", markersize=3,
                  linewidth=0.8, label="estimate")
        if mean:
            axes.axhline(mean[column] * scale, color="tab:red", linestyle="--", linewidth=1,
                         label="mean %.4g" % (mean[column] * scale))
        axes.axvspan(FIRST_AVERAGED, AVERAGED_AT - 1, color="0.9", zorder=0)
        axes.set_ylabel(label)
        axes.legend(loc="lower right", fontsize="small")
        axes.grid(True, linewidth=0.3)
    for axes in grid[-1]:
        axes.set_xlabel("pair count")
    figure.suptitle("ostrel: estimate per pair; shaded: averaged pairs %d-%d; dashed: the mean%s"
                    % (FIRST_AVERAGED, AVERAGED_AT - 1, "" if mean else " (not formed yet)"), fontsize=11)
    figure.tight_layout()
    figure.savefig(output, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("report", help="saved standard output of the node")
    parser.add_argument("png", help="picture to write")
    args = parser.parse_args()
    with open(args.report, encoding="utf-8", errors="replace") as report:
        estimates = read_estimates(report.read())
    if not estimates:
        print("plot_report: no estimates in %s" % args.report, file=sys.stderr)
        return 1
    plot(estimates, args.png)
    print("plot_report: %d pairs plotted to %s" % (len(estimates), args.png))
    return 0


if __name__ == "__main__":
    sys.exit(main())
