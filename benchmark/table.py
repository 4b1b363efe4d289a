"""Turns the NODE and FLOOR lines that run.sh collected into one Markdown table."""
import argparse
import os
import platform
import random

REGISTERED_TARGET = 1.05
FIXED_TARGET = 1.5
MEMORY_TARGET = 3.0
MIB = 1024.0 * 1024.0


def parse(path):
    node, floor = {}, {}
    with open(path, encoding="utf-8") as results:
        for line in results:
            kind, *pairs = line.split()
            if kind not in ("NODE", "FLOOR"):
                continue
            record = dict(pair.split("=", 1) for pair in pairs)
            key = (record["mode"], int(record["size"]))
            (node if kind == "NODE" else floor)[key] = record
    return node, floor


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--scene", default="")
    parser.add_argument("--seconds", type=int, default=0)
    args = parser.parse_args()
    node, floor = parse(args.results)

    lines = []
    lines.append("ostrel benchmark: %d cores (%s), %s" % (os.cpu_count(), cpu_model(), platform.release()))
    if args.scene:
        lines.append("clouds: " + args.scene)
    lines.append("")
    lines.append("| phase | points | pairs | node CPU ms/pair | of it kernel | library floor ms/pair | node / floor | "
                 "memcpy floor ms/pair | node / memcpy | node peak RSS MiB | clouds in flight MiB | "
                 "peak RSS / in flight | (peak - idle) / in flight |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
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
            kernel = float(n["system_ms"]) / node_ms if node_ms else 0.0
            lines.append("| %s | %d | %s | %.2f | %.0f %% | %.2f | %s | %s | %s | %.1f | %.1f | %s (<= %.0f) | %.2f |" % (
                label, size, n["pairs"], node_ms, 100 * kernel, floor_ms,
                ratio_cell(node_ms / floor_ms, interval(series(n), series(f)), target),
                memcpy_cell, memcpy_ratio, peak / MIB, flight / MIB, verdict(peak / flight, MEMORY_TARGET),
                MEMORY_TARGET, (peak - idle) / flight))
            medians.append("%s %d: %.2f" % (label, size, float(n["ratio_median"])))
            if mode == "register":
                gap = max(abs(a - b) for a, b in zip(matrix(n), matrix(f)))
                iterations = sorted(set(f.get("iterations", "?").split(",")))
                notes.append("%d: NDT iterations per pair %s, last matrix %s (max |diff| %.1g)" % (
                    size, "/".join(iterations), "same as the floor's" if gap < 1e-4 else "DIFFERS", gap))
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
    if args.seconds:
        lines.append("benchmark wall time: %d s" % args.seconds)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
