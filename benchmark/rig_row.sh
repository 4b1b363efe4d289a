#!/usr/bin/env bash
# What several children in one run cost beside their single-child runs, on the simulated car:
#   benchmark/rig_row.sh [BUILD_DIR]   (default: $OSTREL_BUILD_DIR, else the project's build-release/)
# The roof and four corner LiDARs of ostrel_sim_rig, each corner calibrated alone with --auto-guess,
# then all four in one run. The rig run should cost the single runs plus at most one schedule per
# child-to-child edge. NDT on OSTREL_BENCH_THREADS threads (default 1), CPU time from /usr/bin/time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-${OSTREL_BUILD_DIR:-$root/build-release}}
bin=$build/devel/lib/ostrel
threads=${OSTREL_BENCH_THREADS:-1}
out=${OSTREL_BENCH_OUT:-$(mktemp -d)}
corners=(front_left front_right rear_left rear_right)

"$bin/ostrel_sim_rig" "$out" > /dev/null
cpu() {  # CPU seconds (user + system) of the command, its output left in $out
  local log=$1
  shift
  /usr/bin/time -f "%U %S" -o "$out/$log.time" "$@" > "$out/$log.out" 2> "$out/$log.err" || [ $? -eq 2 ]
  awk '{ printf "%.1f", $1 + $2 }' "$out/$log.time"
}
single_total=0
echo "| run | CPU s |"
echo "|---|---:|"
for corner in "${corners[@]}"; do
  seconds=$(cpu "$corner" "$bin/ostrel_calibrate" "$out/roof.pcd" "$out/$corner.pcd" --auto-guess --threads "$threads")
  single_total=$(awk -v a="$single_total" -v b="$seconds" 'BEGIN { print a + b }')
  echo "| $corner alone | $seconds |"
done
files=()
for corner in "${corners[@]}"; do files+=("$out/$corner.pcd"); done
rig=$(cpu rig "$bin/ostrel_calibrate" "$out/roof.pcd" "${files[@]}" --auto-guess --threads "$threads")
edges=$(grep -c '^Edge ' "$out/rig.err" || true)
echo "| the four single runs | $single_total |"
echo "| the rig run ($edges child-to-child edges) | $rig |"
awk -v rig="$rig" -v single="$single_total" -v edges="$edges" 'BEGIN {
  chain = single / 4
  printf "\nextra over the single runs: %.1f CPU s, %.2f single-child schedules per edge (%d edges)\n",
         rig - single, edges ? (rig - single) / chain / edges : 0, edges }'
echo "outputs: $out"
