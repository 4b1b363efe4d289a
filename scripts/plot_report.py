#!/usr/bin/python3
"""Plots the estimates of a saved ostrel report (the node's or ostrel_calibrate's standard output).

x, y, z and yaw, pitch, roll against the pair count, with the averaging
window shaded and the averaged transform drawn across, written to a PNG.
Pairs after the mean's (count 100) repeat it and are left out. A report of
several children gets a column of panels per child, or only the child named
with --child (its source as the report's "=== child" line gives it, or that
file's name with or without its extension).

    plot_report.py ostrel.log convergence.png
    plot_report.py rig.txt rig.png --child front_left
"""
import argparse
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from ostrel_tools import (AVERAGED_AT, CHILD_HEADER, FIRST_AVERAGED, report_pose, split_report,  # noqa: E402
                          split_rig_report)

# One panel a quantity, each with its own scale, so that the spread inside the window shows.
PANELS = (("x (m)", 0, 1.0), ("yaw (deg)", 3, 180 / math.pi), ("y (m)", 1, 1.0),
          ("pitch (deg)", 4, 180 / math.pi), ("z (m)", 2, 1.0), ("roll (deg)", 5, 180 / math.pi))


def poses_of(report):
    """{count: (x, y, z, yaw, pitch, roll)} of one child's report; log lines are skipped."""
    poses = {count: report_pose(lines) for count, lines in report.items()}
    return {count: pose for count, pose in poses.items() if pose is not None}


def read_estimates(text):
    """The estimates of a report of one child."""
    return poses_of(split_report(text))


def read_children(text):
    """{source: estimates} of a report of several children, in the order run; {"": estimates} for one child."""
    if not CHILD_HEADER.search(text):
        return {"": read_estimates(text)}
    return {source: poses_of(report) for source, report in split_rig_report(text).items()}


def named(source, name):
    base = os.path.basename(source)
    return name in (source, base, os.path.splitext(base)[0])


def plot(estimates, output):
    """Draws the registered pairs and the mean; returns how many pairs that is (the mean's pair included)."""
    return plot_children({"": estimates}, output)[""]


def draw_child(column, estimates):
    """One child's estimates in a column of panels; returns how many pairs it drew (the mean's included)."""
    counts = sorted(estimates)
    registered = [c for c in counts if c < AVERAGED_AT]
    mean = estimates.get(AVERAGED_AT)
    for axes, (label, index, scale) in zip(column, PANELS):
        axes.plot(registered, [estimates[c][index] * scale for c in registered], ".-", markersize=3,
                  linewidth=0.8, label="estimate of the pair")
        if mean:
            axes.axhline(mean[index] * scale, color="tab:red", linestyle="--", linewidth=1,
                         label="the mean, applied from pair %d" % AVERAGED_AT)
            axes.set_title("mean %.4g" % (mean[index] * scale), fontsize="small", loc="right")
        axes.axvspan(FIRST_AVERAGED, AVERAGED_AT - 1, color="0.9", zorder=0,
                     label="averaged pairs %d-%d" % (FIRST_AVERAGED, AVERAGED_AT - 1))
        axes.set_ylabel(label)
        axes.grid(True, linewidth=0.3)
    return len(registered) + (1 if mean else 0)


def plot_children(children, output):
    """Draws every child of {source: estimates}, one column of six panels each (one child: three rows of two);
    returns {source: pairs drawn}."""
    if len(children) == 1:
        figure, grid = plt.subplots(3, 2, sharex=True, figsize=(11, 8.5))
        columns, bottom = [list(grid.flat)], grid[-1]
    else:
        figure, grid = plt.subplots(6, len(children), sharex=True, squeeze=False,
                                    figsize=(4.5 * len(children), 13))
        columns, bottom = [list(grid[:, i]) for i in range(len(children))], grid[-1]
        for axes, source in zip(grid[0], children):
            axes.annotate(os.path.basename(source) or source, (0.5, 1.25), xycoords="axes fraction",
                          ha="center", fontsize="medium", fontweight="bold")
    drawn = {source: draw_child(column, estimates) for column, (source, estimates) in zip(columns, children.items())}
    means = [AVERAGED_AT in estimates for estimates in children.values()]
    for axes in bottom:
        axes.set_xlabel("pair count")
    unformed = " (the mean is not formed yet)" if len(children) == 1 else " (some means are not formed yet)"
    figure.suptitle("ostrel: estimate per pair%s" % ("" if all(means) else unformed), fontsize=11)
    # One legend for all panels, above them, where it covers no data.
    handles, labels = columns[0][0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.955 if len(children) == 1 else 0.975),
                  ncol=len(handles), fontsize="small", frameon=False)
    figure.tight_layout(rect=(0, 0, 1, 0.93 if len(children) == 1 else 0.95))
    figure.savefig(output, dpi=100)
    return drawn


def later_pairs(estimates):
    later = sum(1 for count in estimates if count > AVERAGED_AT)
    return {0: "", 1: "1 later pair repeats the mean and is left out"}.get(
        later, "%d later pairs repeat the mean and are left out" % later)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("report", help="saved standard output of the node or of ostrel_calibrate")
    parser.add_argument("png", help="picture to write")
    parser.add_argument("--child", metavar="NAME", help="of a report of several children, plot only this one")
    args = parser.parse_args()
    with open(args.report, encoding="utf-8", errors="replace") as report:
        children = read_children(report.read())
    if args.child is not None:
        chosen = {source: estimates for source, estimates in children.items() if source and named(source, args.child)}
        if len(chosen) != 1:
            listed = ", ".join(source for source in children if source) or "none: it is a report of one child"
            print("plot_report: %s child named %s in %s; its children: %s" % (
                "no" if not chosen else "more than one", args.child, args.report, listed), file=sys.stderr)
            return 1
        left = [source for source in children if source not in chosen]
        children = chosen
    else:
        left = []
    empty = [source for source, estimates in children.items() if not estimates]
    children = {source: estimates for source, estimates in children.items() if estimates}
    if not children:
        print("plot_report: no estimates in %s" % args.report, file=sys.stderr)
        return 1
    drawn = plot_children(children, args.png)
    if list(children) == [""]:
        later = later_pairs(children[""])
        print("plot_report: %d pairs plotted to %s%s" % (drawn[""], args.png, " (%s)" % later if later else ""))
        return 0
    if len(children) == 1:
        source, estimates = next(iter(children.items()))
        later = later_pairs(estimates)
        print("plot_report: %d pairs of %s plotted to %s%s" % (drawn[source], source, args.png,
                                                            " (%s)" % later if later else ""))
    else:
        print("plot_report: %d children plotted to %s, a column each:" % (len(children), args.png))
        for source, estimates in children.items():
            later = later_pairs(estimates)
            print("  %s: %d pairs%s" % (source, drawn[source], " (%s)" % later if later else ""))
    for source in empty:
        print("  %s: no estimates, not plotted" % source)
    if left:
        print("  left out (--child %s): %s" % (args.child, ", ".join(left)))
    return 0

if __name__ == "__main__":
    sys.exit(main())
