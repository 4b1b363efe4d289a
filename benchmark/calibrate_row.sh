#!/usr/bin/env bash
# CPU per registered pair of ostrel_calibrate reading a bag, beside the library
# floor registering the same clouds, as rows for the benchmark's table:
#   benchmark/calibrate_row.sh [BUILD_DIR]    (default: $OSTREL_BUILD_DIR, else build/)
# Knobs: OSTREL_BENCH_SIZES (default "30000"), OSTREL_BENCH_OUT (folder kept for the outputs).
# The scene is the simulator's parent scan; the floor cuts its parent and child
# clouds from it and the bag holds exactly those, so that both register the same
# pairs from the same guess. Both run NDT on one thread.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:-${OSTREL_BUILD_DIR:-$repo/build}}
bin=$build/devel/lib/ostrel
sizes=${OSTREL_BENCH_SIZES:-30000}
out=${OSTREL_BENCH_OUT:-$(mktemp -d /tmp/ostrel-calibrate-bench.XXXXXX)}
PYTHON=/usr/bin/python3
mkdir -p "$out"

for program in ostrel_calibrate ostrel_benchmark_floor ostrel_benchmark_bag ostrel_sim_pair; do
  [ -x "$bin/$program" ] || { echo "calibrate_row.sh: $bin/$program is missing; build first" >&2; exit 1; }
done

# The floor's mounting (benchmark/scene.h), seen by two 64-beam sensors.
"$bin/ostrel_sim_pair" "$out" 1.2 -0.35 0.25 0.01 -0.02 0.06 --child-beams 64 >&2
# The floor reads scans as flat float32 x, y, z, reflectance in [0, 1].
"$PYTHON" - "$out/parent.pcd" "$out/scan.bin" <<'PY'
import sys
import numpy as np
with open(sys.argv[1], "rb") as pcd:
    while not pcd.readline().startswith(b"DATA"):
        pass
    points = np.frombuffer(pcd.read(), dtype=np.float32).reshape(-1, 4).copy()
points[:, 3] /= max(float(points[:, 3].max()), 1e-6)
points.tofile(sys.argv[2])
PY

echo "| phase | points | ostrel_calibrate ms/pair | floor ms/pair | calibrate / floor | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|---:|"
for size in $sizes; do
  "$bin/ostrel_benchmark_bag" "$out/pairs-$size.bag" "$size" 101 --scan-a "$out/scan.bin" 2>>"$out/stderr.log"
  # Pairs 0-99 are registered, the first from the floor's rough guess; pair 100 forms the mean.
  floor=$("$bin/ostrel_benchmark_floor" register "$size" --pairs 99 --scan-a "$out/scan.bin" \
    --scan-b "$out/scan.bin" 2>>"$out/stderr.log")
  "$PYTHON" - "$bin/ostrel_calibrate" "$out/pairs-$size.bag" "$size" "$floor" "$out" <<'PY'
import re
import resource
import subprocess
import sys

program, bag, size, floor, out = sys.argv[1:]
with open("%s/calibrate-%s.out" % (out, size), "w") as report, open("%s/stderr.log" % out, "a") as log:
    subprocess.run([program, "--bag", bag, "--parent-topic", "/parent/points", "--child-topic", "/child/points",
                    "--threads", "1", "--x", "1.0", "--y", "-0.3", "--z", "0.2", "--yaw", "0.05"],
                   stdout=report, stderr=log, check=True)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
# Everything the command spent, start-up and reading the bag included, over its registered pairs.
calibrate_ms = 1e3 * (usage.ru_utime + usage.ru_stime) / 100
fields = dict(re.findall(r"(\w+)=([\d.]+)", floor))
floor_ms = (float(fields["first_pair_ms"]) + 99 * float(fields["cpu_ms"])) / 100
print("| ostrel_calibrate --bag, registered | %s | %.0f | %.0f | %.3f | %.1f |"
      % ("{:,}".format(int(size)).replace(",", " "), calibrate_ms, floor_ms, calibrate_ms / floor_ms,
         usage.ru_maxrss / 1024))
PY
done
echo "calibrate_row.sh: outputs in $out" >&2
