#!/usr/bin/env bash
# Measures the real ostrel_node under a ROS master of its own beside its library
# floors, and prints one table. Usage:
#   benchmark/run.sh [BUILD_DIR]        (default: $OSTREL_BUILD_DIR, else the project's build-release/)
# Knobs (environment): OSTREL_BENCH_SIZES, OSTREL_BENCH_REGISTERED_PAIRS,
# OSTREL_BENCH_FIXED_PAIRS, OSTREL_BENCH_FIXED_CPU (seconds of CPU per fixed-phase
# measurement), OSTREL_BENCH_OUT (folder for the raw results and the node's output).
# The clouds are cut from one simulated 64-beam scan that ostrel_sim_pair writes.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:-${OSTREL_BUILD_DIR:-$repo/build-release}}
bin=$build/devel/lib/ostrel
sizes=${OSTREL_BENCH_SIZES:-"30000 60000 120000 260000"}
registered_pairs=${OSTREL_BENCH_REGISTERED_PAIRS:-20}
fixed_pairs=${OSTREL_BENCH_FIXED_PAIRS:-20}
fixed_cpu=${OSTREL_BENCH_FIXED_CPU:-3.0}
out=${OSTREL_BENCH_OUT:-$(mktemp -d -t ostrel-bench.XXXXXX)}
PYTHON=/usr/bin/python3

for program in ostrel_node ostrel_benchmark_feeder ostrel_benchmark_floor ostrel_sim_pair; do
  if [ ! -x "$bin/$program" ]; then
    echo "run.sh: $bin/$program is missing; build first:" >&2
    echo "  OSTREL_BUILD_DIR=$build $repo/scripts/build.sh" >&2
    exit 1
  fi
done
mkdir -p "$out"
# The rest runs beside a private master that lives as long as it does.
if [ -z "${OSTREL_PRIVATE_MASTER:-}" ]; then
  export OSTREL_BENCH_OUT=$out
  exec $PYTHON "$repo/python/ostrel_tools.py" with-master --ros-home "$out/ros_home" -- bash "$0" "$build"
fi
results=$out/results.txt
: >"$results"

mkdir -p "$out/scene"
"$bin/ostrel_sim_pair" "$out/scene" 0 0 0 0 0 0 >"$out/scene/sim_pair.log"
scene=(--scene "$out/scene/parent.pcd")
step() {  # label, command...
  local label=$1
  shift
  echo "run.sh: $label" >&2
  if ! "$@" 2>>"$out/stderr.log" >>"$results"; then
    tail -n 20 "$out/stderr.log" >&2
    echo "run.sh: $label failed; everything is in $out" >&2
    exit 1
  fi
}
started=$(date +%s)
for size in $sizes; do
  step "registered pairs, $size points" "$bin/ostrel_benchmark_feeder" --node "$bin/ostrel_node" \
    --floor "$bin/ostrel_benchmark_floor" --mode register --size "$size" --pairs "$registered_pairs" \
    --log "$out/node-register-$size.log" "${scene[@]}"
  step "fixed-transform pairs, $size points" "$bin/ostrel_benchmark_feeder" --node "$bin/ostrel_node" \
    --floor "$bin/ostrel_benchmark_floor" --mode fixed --size "$size" --pairs "$fixed_pairs" \
    --min-cpu "$fixed_cpu" --log "$out/node-fixed-$size.log" "${scene[@]}"
done
seconds=$(($(date +%s) - started))

clouds=$(grep -m1 -o 'feeder: .*' "$out/stderr.log" | sed 's/^feeder: //')
$PYTHON "$here/table.py" "$results" --scene "$clouds" --seconds "$seconds" | tee "$out/table.md"
echo "run.sh: raw results, the node's output and logs in $out" >&2
