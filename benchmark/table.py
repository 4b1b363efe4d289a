"""Turns the result lines that run.sh collected into its Markdown tables, one output."""
import argparse
import os
import platform
import random

REGISTERED_TARGET = 1.05
FIXED_TARGET = 1.5
MEMORY_TARGET = 3.0
CALIBRATE_TARGET = 1.05
CPU_TARGET = 0.4       # ostrel's NDT CPU a pair, one thread, beside PCL's
WALL_TARGET = 0.15     # a calibration's wall time on all cores beside PCL's
SEARCH_TARGET_S = 10.0
REFINEMENT_TARGET = 0.20  # the refinement's CPU beside the whole calibration's
WHOLE_TARGETS = {"child": 0.15, "rig": 0.35}  # wall time on 4 cores beside the library's schedule on one
LANDED_CM, LANDED_DEG = 5.0, 1.0  # close enough for the registrations to take it from there
MIB = 1024.0 * 1024.0


def parse(path):
    """The result lines by kind (NODE, FLOOR, CALIBRATE, ...), each a list of key=value records."""
    records = {}
    with open(path, encoding="utf-8") as results:
        for line in results:
            kind, *pairs = line.split()
            if not kind.isupper():
                continue
            records.setdefault(kind, []).append(dict(pair.split("=", 1) for pair in pairs))
    return records


def by_mode(records):
    return {(r["mode"], int(r["size"])): r for r in records}


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def verdict(ratio, target):
    return "%.2f %s" % (ratio, "ok" if ratio <= target else "OVER")


def series(record):
    return [float(v) for v in record.get("series_ms", "").split(",") if v]


def interval(node_series, floor_series, draws=2000):
    """95 % bootstrap interval of sum(node) / sum(floor), resampling the interleaved pairs together."""
    pairs = list(zip(node_series, floor_series))
    if len(pairs) < 3:
        return None
    rng = random.Random(1)
    ratios = []
    for _ in range(draws):
        sample = [pairs[rng.randrange(len(pairs))] for _ in pairs]
        ratios.append(sum(n for n, _ in sample) / sum(f for _, f in sample))
    ratios.sort()
    return ratios[int(0.025 * draws)], ratios[int(0.975 * draws) - 1]


def ratio_cell(ratio, bounds, target):
    if bounds is None:
        return "%s (<= %.2f)" % (verdict(ratio, target), target)
    low, high = bounds
    word = "ok" if high <= target else "OVER" if low > target else "within noise"
    return "%.2f [%.2f-%.2f] %s (<= %.2f)" % (ratio, low, high, word, target)


def matrix(record):
    return [float(v) for v in record["matrix"].split(",")]


def node_table(node, floor):
    """The real node beside its floors, two rows a size."""
    if not node:
        return []
    lines = ["| phase | points | pairs | node CPU ms/pair | of it kernel | library floor ms/pair | node / floor | "
             "memcpy floor ms/pair | node / memcpy | node peak RSS MiB | clouds in flight MiB | "
             "peak RSS / in flight | (peak - idle) / in flight |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    notes = []
    medians = []
    for size in sorted({size for _, size in node}):
        for mode, label, target in (("register", "registered", REGISTERED_TARGET), ("fixed", "fixed", FIXED_TARGET)):
            n = node.get((mode, size))
            f = floor.get((mode, size))
            if n is None or f is None:
                continue
            node_ms = float(n["cpu_ms"])
            floor_ms = float(f["cpu_ms"])
            peak = int(n["hwm_kb"]) * 1024.0
            idle = int(n["idle_rss_kb"]) * 1024.0
            flight = int(n["inflight_bytes"])
            memcpy_cell, memcpy_ratio = "-", "-"
            if mode == "fixed" and ("memcpy", size) in floor:
                memcpy_ms = float(floor[("memcpy", size)]["cpu_ms"])
                memcpy_cell = "%.3f" % memcpy_ms
                memcpy_ratio = "%.1f" % (node_ms / memcpy_ms)
            lines.append("| %s | %d | %s | %.2f | %s | %.2f | %s | %s | %s | %.1f | %.1f | %s (<= %.0f) | %.2f |" % (
                label, size, n["pairs"], node_ms, kernel_share(n), floor_ms,
                ratio_cell(node_ms / floor_ms, interval(series(n), series(f)), target),
                memcpy_cell, memcpy_ratio, peak / MIB, flight / MIB, verdict(peak / flight, MEMORY_TARGET),
                MEMORY_TARGET, (peak - idle) / flight))
            medians.append("%s %d: %.2f" % (label, size, float(n["ratio_median"])))
            if mode == "register":
                notes.append("%d: %s" % (size, same_matrix(n, f)))
    lines.append("")
    lines.append("Node CPU = utime + stime of the node process (all threads) from /proc/PID/stat, between the "
                 "pairs its report marks; kernel = stime. Floors: their own process CPU clock. In flight = both "
                 "input messages' data + the merged output's data. Idle = the node's RSS before the first pair "
                 "(shared libraries, mostly).")
    lines.append("Floors run in their own process, one pair after each of the node's; [a-b] is the 95 % bootstrap "
                 "interval over those pairs, 'within noise' when it holds the target. Median of the per-pair "
                 "node / floor ratios: " + "; ".join(medians) + ".")
    if notes:
        lines.append("Registered pairs, node and floor on the same sequence from the same guess: " + "; ".join(notes)
                     + ".")
    return lines


def kernel_share(record):
    cpu = float(record["cpu_ms"])
    return "%.0f %%" % (100 * float(record["system_ms"]) / cpu if cpu else 0.0)


def same_matrix(program, floor):
    gap = max(abs(a - b) for a, b in zip(matrix(program), matrix(floor)))
    iterations = sorted(set(floor.get("iterations", "?").split(",")))
    return "NDT iterations per pair %s, last matrix %s (max |diff| %.1g)" % (
        "/".join(iterations), "same as the floor's" if gap < 1e-4 else "DIFFERS", gap)


def calibrate_table(calibrate, floor):
    """ostrel_calibrate on a bag beside the floor registering the same pairs, both on one thread."""
    if not calibrate:
        return []
    lines = ["| ostrel_calibrate --bag | points | registered pairs | CPU ms/pair | of it kernel | library floor ms/pair "
             "| calibrate / floor | peak RSS MiB | last matrix |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for (_, size), c in sorted(calibrate.items()):
        f = floor.get(("calibrate", size))
        if f is None:
            continue
        program_ms, floor_ms = float(c["cpu_ms"]), float(f["cpu_ms"])
        lines.append("| registered, 1 thread | %d | %s | %.2f | %s | %.2f | %s | %.1f | %s |" % (
            size, c["pairs"], program_ms, kernel_share(c), floor_ms,
            ratio_cell(program_ms / floor_ms, interval(series(c), series(f)), CALIBRATE_TARGET),
            int(c["hwm_kb"]) / 1024.0, same_matrix(c, f)))
    lines.append("")
    lines.append("The whole command (start-up, reading the bag, the pair that forms the mean and the exit included) "
                 "over its 100 registered pairs, from the rough guess, against the library floor doing the same "
                 "pairs, one after each of the command's while the command is stopped.")
    return lines


def registration_table(rows):
    """ostrel's NDT beside PCL's: CPU a pair on one thread, and the wall time of whole calibrations."""
    if not rows:
        return []
    cores = rows[0]["all_threads"]
    lines = ["| parent points | child points (thinned) | CPU ms/pair PCL | ostrel 1 thread | CPU ostrel / PCL "
             "| calibration wall s PCL | ostrel 1 thread | 4 threads | %s threads | wall ostrel / PCL: 1, 4, %s threads "
             "| same answer on 1 thread |" % (cores, cores),
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for r in rows:
        per_pair = 1e3 / int(r["registrations"])
        pcl_wall = float(r["pcl_wall_s"])
        walls = [float(r[key]) for key in ("wall_1_s", "wall_4_s", "wall_all_s")]
        lines.append("| %s | %s | %.1f | %.1f | %s (<= %.2f) | %.2f | %.2f | %.2f | %.2f | %.2f, %.2f, %s (<= %.2f) | %s |" % (
            r["parent_points"], r["child_points"], float(r["pcl_cpu_s"]) * per_pair,
            float(r["ostrel_cpu_s"]) * per_pair, verdict(float(r["ostrel_cpu_s"]) / float(r["pcl_cpu_s"]), CPU_TARGET),
            CPU_TARGET, pcl_wall, walls[0], walls[1], walls[2], walls[0] / pcl_wall, walls[1] / pcl_wall,
            verdict(walls[2] / pcl_wall, WALL_TARGET), WALL_TARGET, "yes" if r["same"] == "1" else "NO"))
    lines.append("")
    lines.append("One calibration = %s registrations, each from the previous result, in one process: CPU = its "
                 "process CPU clock, wall = steady clock. The wall target holds on 15 cores." % rows[0]["registrations"])
    return lines


def search_table(rows):
    """The mounting search with no guess: how long it took and where it landed."""
    if not rows:
        return []
    lines = ["| mounting x y z m, roll pitch yaw deg | parent points | child points | threads | search wall s "
             "| error cm | error deg | credibility found | at the true mounting | credible |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        pose = ["%.2f" % float(v) for v in r["pose"].split(",")]
        lines.append("| %s | %s | %s | %s | %s | %.2f | %.3f | %s | %s | %s |" % (
            " ".join(pose[:3]) + ", " + " ".join(pose[3:]), r["parent_points"], r["child_points"], r["threads"],
            verdict_below(float(r["seconds"]), SEARCH_TARGET_S), float(r["error_cm"]), float(r["error_deg"]),
            figure(r, "credibility"), figure(r, "credibility_at_truth"), "yes" if r["credible"] == "1" else "no"))
    slowest = max(float(r["seconds"]) for r in rows)
    landed = sum(1 for r in rows if float(r["error_cm"]) <= LANDED_CM and float(r["error_deg"]) <= LANDED_DEG)
    lines.append("")
    lines.append("Slowest search %.2f s (target under %.0f s on 4 cores). Landed within %.0f cm and %.0f deg of the "
                 "mounting: %d of %d." % (slowest, SEARCH_TARGET_S, LANDED_CM, LANDED_DEG, landed, len(rows)))
    return lines


def recording_table(records):
    """Reading MCAP recordings: peak memory against length, and reading beside the calibration."""
    if not records:
        return []
    reads = [r for r in records if r["kind"] == "read"]
    calibrations = [r for r in records if r["kind"] == "calibrate"]
    lines = ["### recording: ostrel_calibrate reading ROS 2 recordings (MCAP, uncompressed chunks with CRC)", "",
             "| recording | pairs read | CPU s | CPU ms a pair | peak RSS MB |", "|---|---|---|---|---|"]
    for r in reads:
        lines.append("| %.2f GB | %s | %.3f | %.2f | %.1f |" % (int(r["bytes"]) / 1e9, r["pairs"], float(r["cpu_s"]),
                                                                1000 * float(r["cpu_s"]) / max(1, int(r["pairs"])),
                                                                float(r["peak_rss_mb"])))
    whole = [r for r in reads if int(r["pairs"]) > 101]
    if whole:
        peaks = [float(r["peak_rss_mb"]) for r in reads]
        lines += ["", "Peak memory from the shortest to the longest recording: %.1f to %.1f MB (%s)." % (
            peaks[0], peaks[-1], verdict_below(peaks[-1] / peaks[0], 1.1) + " against 1.1 = flat")]
    copies = [r for r in records if r["kind"] == "copy"]
    if copies:
        lines += ["", "| reading, one core, from the page cache | GB/s (target 1.5) | plain read of the same file, "
                  "GB/s | reading / plain read |", "|---|---|---|---|"]
        for copy in copies:
            read = next(r for r in reads if r["bytes"] == copy["bytes"])
            reading = int(read["bytes"]) / float(read["wall_s"]) / 1e9
            plain = int(copy["bytes"]) / float(copy["wall_s"]) / 1e9
            lines.append("| %.2f GB, %s pairs | %.2f %s | %.2f | %.3f |" % (
                int(read["bytes"]) / 1e9, read["pairs"], reading, verdict_above(reading, 1.5), plain,
                reading / plain))
    first = [r for r in reads if r["pairs"] == "101"]
    if calibrations and first:
        calibrate_cpu = sum(float(part) for part in calibrations[0]["cpu_s"].split("+"))
        reading_cpu = 2 * float(first[-1]["cpu_s"])  # counted, then calibrated
        lines += ["", "Calibrating from the recording (101 pairs, one NDT thread): %.2f s CPU, %.0f MB peak; "
                  "reading its 101 pairs twice, as it does: %.2f s CPU, %s of the calibration (target 0.10)." % (
                      calibrate_cpu, int(calibrations[0]["peak_rss_kb"]) / 1024.0, reading_cpu,
                      verdict_below(reading_cpu / calibrate_cpu, 0.10))]
    return lines


def refinement_table(rows):
    """The refinement after the mean: its share of a whole calibration's CPU and how far it moves the answer."""
    if not rows:
        return []
    lines = ["| mounting x y z m, roll pitch yaw deg | child beams | parent points | child points | calibration CPU s "
             "| refinement CPU s | share | iterations | mean off cm, deg | refined off cm, deg |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        pose = ["%.2f" % float(v) for v in r["pose"].split(",")]
        share = float(r["refinement_cpu_s"]) / float(r["calibration_cpu_s"])
        lines.append("| %s | %s | %s | %s | %.2f | %.3f | %s | %s%s | %.3f, %.4f | %.3f, %.4f |" % (
            " ".join(pose[:3]) + ", " + " ".join(pose[3:]), r["child_beams"], r["parent_points"], r["child_points"],
            float(r["calibration_cpu_s"]), float(r["refinement_cpu_s"]), verdict(share, REFINEMENT_TARGET),
            r["iterations"], "" if r["converged"] == "1" else " (not settled)", float(r["mean_error_cm"]),
            float(r["mean_error_deg"]), float(r["refined_error_cm"]), float(r["refined_error_deg"])))
    lines.append("")
    lines.append("Refinement CPU beside the whole calibration's (101 pairs, one core): target at most %.2f." %
                 REFINEMENT_TARGET)
    return lines


def motion_table(rows):
    """The rig's ego-motion a pair beside the schedule's registration of that pair, one thread."""
    if not rows:
        return []
    lines = ["| case | speed m/s | parent points | ego-motion ms a pair | registration ms a pair | ratio "
             "| measured speed m/s | measured turn deg/s | true turn deg/s |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["case"], r["speed"], r["parent_points"], r["motion_ms"], r["registration_ms"], r["ratio"],
            r["measured_speed"], r["measured_turn_deg"], r["true_turn_deg"]))
    return lines


def whole_table(rows, floors):
    """Whole calibrations from no guess beside the bare library's 100 registrations of the same pair on one core."""
    if not rows or not floors:
        return []
    floor = float(floors[0]["wall_s"])
    names = {"child": "one child (roof + front-left corner)", "rig": "the rig (roof + four corners)"}
    lines = ["| calibration | cores | wall s | CPU s | peak RSS MiB | wall / library schedule |",
             "|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        ratio = float(r["wall_s"]) / floor
        target = WHOLE_TARGETS[r["kind"]] if r["cores"] == "4" else None
        cell = "%.2f" % ratio if target is None else "%s (<= %.2f)" % (verdict(ratio, target), target)
        cpu = sum(float(part) for part in r["cpu_s"].split("+"))
        lines.append("| %s | %s | %.2f | %.2f | %.1f | %s |" % (
            names[r["kind"]], r["cores"], float(r["wall_s"]), cpu, float(r["peak_rss_kb"]) / 1024.0, cell))
    lines.append("")
    lines.append("Library schedule: stock PCL's NDT, 100 registrations of the roof and the front-left corner from no "
                 "guess on one core, %.2f s wall (%.2f s CPU). Targets on 4 cores: one child %.2f x, the rig %.2f x." %
                 (floor, float(floors[0]["cpu_s"]), WHOLE_TARGETS["child"], WHOLE_TARGETS["rig"]))
    return lines


def figure(record, key):
    return "%.3f" % float(record[key]) if key in record else "-"


def verdict_below(value, target):
    return "%.2f %s" % (value, "ok" if value < target else "OVER")


def verdict_above(value, target):
    return "%s" % ("ok" if value >= target else "SHORT")


def load_note(loads):
    if not loads:
        return []
    return ["Load average (1, 5, 15 min) as each part started: " + "; ".join(
        "%s %s %s %s" % (r["when"], r["one"], r["five"], r["fifteen"]) for r in loads) + "."]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--scene", default="")
    parser.add_argument("--seconds", type=int, default=0)
    args = parser.parse_args()
    records = parse(args.results)
    floor = by_mode(records.get("FLOOR", []))

    lines = ["ostrel benchmark: %d cores (%s), %s" % (os.cpu_count(), cpu_model(), platform.release())]
    if args.scene:
        lines.append("clouds: " + args.scene)
    for table in (node_table(by_mode(records.get("NODE", [])), floor),
                  calibrate_table(by_mode(records.get("CALIBRATE", [])), floor),
                  registration_table(records.get("REGISTRATION", [])),
                  search_table(records.get("SEARCH", [])),
                  refinement_table(records.get("REFINEMENT", [])),
                  recording_table(records.get("RECORDING", [])),
                  motion_table(records.get("MOTION", [])),
                  whole_table(records.get("WHOLE", []), records.get("SCHEDULE", []))):
        if len(table) > 3:
            lines += [""] + table
    lines += [""] + load_note(records.get("LOAD", []))
    if args.seconds:
        lines.append("benchmark wall time: %d s" % args.seconds)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
