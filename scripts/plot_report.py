#!/usr/bin/python3
"""Plots the estimates of a saved ostrel report (the node's standard output).

x, y, z and yaw, pitch, roll against the pair count, with the averaging
window shaded and the averaged transform drawn across, written to a PNG.
Pairs after the mean's (count 100) repeat it and are left out.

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
    """Draws the registered pairs and the mean; returns how many pairs that is (the mean's pair included)."""
    counts = sorted(estimates)
    registered = [c for c in counts if c < AVERAGED_AT]
    mean = estimates.get(AVERAGED_AT)
    # One panel a quantity, each with its own scale, so that the spread inside the window shows.
    panels = (("x (m)", 0, 1.0), ("yaw (deg)", 3, 180 / math.pi), ("y (m)", 1, 1.0),
              ("pitch (deg)", 4, 180 / math.pi), ("z (m)", 2, 1.0), ("roll (deg)", 5, 180 / math.pi))
    figure, grid = plt.subplots(3, 2, sharex=True, figsize=(11, 8.5))
    for axes, (label, column, scale) in zip(grid.flat, panels):
        axes.plot(registered, [estimates[c][column] * scale for c in registered], ".-", markersize=3,
                  linewidth=0.8, label="estimate of the pair")
        if mean:
            axes.axhline(mean[column] * scale, color="tab:red", linestyle="--", linewidth=1,
                         label="the mean, applied from pair %d" % AVERAGED_AT)
            axes.set_title("mean %.4g" % (mean[column] * scale), fontsize="small", loc="right")
        axes.axvspan(FIRST_AVERAGED, AVERAGED_AT - 1, color="0.9", zorder=0,
                     label="averaged pairs %d-%d" % (FIRST_AVERAGED, AVERAGED_AT - 1))
        axes.set_ylabel(label)
        axes.grid(True, linewidth=0.3)
    for axes in grid[-1]:
        axes.set_xlabel("pair count")
    figure.suptitle("ostrel: estimate per pair%s" % ("" if mean else " (the mean is not formed yet)"), fontsize=11)
    # One legend for all panels, above them, where it covers no data.
    handles, labels = grid.flat[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.955), ncol=len(handles),
                  fontsize="small", frameon=False)
    figure.tight_layout(rect=(0, 0, 1, 0.93))
    figure.savefig(output, dpi=100)
    return len(registered) + (1 if mean else 0)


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
    drawn = plot(estimates, args.png)
    later = sum(1 for count in estimates if count > AVERAGED_AT)
    left_out = {0: "", 1: " (1 later pair repeats the mean and is left out)"}.get(
        later, " (%d later pairs repeat the mean and are left out)" % later)
    print("plot_report: %d pairs plotted to %s%s" % (drawn, args.png, left_out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
