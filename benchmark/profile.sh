#!/usr/bin/env bash
# Profiles the real ostrel_node over the measured pairs of one benchmark step and
# prints where its CPU goes. Usage:
#   benchmark/profile.sh [BUILD_DIR]     (default: $OSTREL_BUILD_DIR, else the project's build-release/)
# Knobs: OSTREL_PROFILE_MODE (fixed | register, default fixed), OSTREL_PROFILE_SIZE
# (default 120000), OSTREL_PROFILE_PAIRS (default 30), OSTREL_BENCH_OUT.
# With perf (Debian's linux-perf) it samples the kernel's cpu-clock, which works
# where hardware counters do not; without it, callgrind counts the instructions
# of the node's pair handler.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:-${OSTREL_BUILD_DIR:-$repo/build-release}}
bin=$build/devel/lib/ostrel
mode=${OSTREL_PROFILE_MODE:-fixed}
size=${OSTREL_PROFILE_SIZE:-120000}
pairs=${OSTREL_PROFILE_PAIRS:-30}
out=${OSTREL_BENCH_OUT:-$(mktemp -d -t ostrel-profile.XXXXXX)}
PYTHON=/usr/bin/python3
mkdir -p "$out"
# The rest runs beside a private master that lives as long as it does.
if [ -z "${OSTREL_PRIVATE_MASTER:-}" ]; then
  export OSTREL_BENCH_OUT=$out
  exec $PYTHON "$repo/python/ostrel_tools.py" with-master --ros-home "$out/ros_home" -- bash "$0" "$build"
fi
mkdir -p "$out/scene"
"$bin/ostrel_sim_pair" "$out/scene" 0 0 0 0 0 0 >"$out/scene/sim_pair.log"

feed=("$bin/ostrel_benchmark_feeder" --floor "$bin/ostrel_benchmark_floor" --mode "$mode" --size "$size"
  --pairs "$pairs" --min-cpu 0 --log "$out/node.log" --scene "$out/scene/parent.pcd")
if perf record -q -e cpu-clock -o "$out/probe.data" true >/dev/null 2>&1; then
  "${feed[@]}" --node "$bin/ostrel_node" \
    --profile "perf record -q -e cpu-clock -F 2000 --call-graph dwarf,32768 -p %PID% -o $out/perf.data" \
    >"$out/results.txt" 2>"$out/stderr.log"
  cat "$out/results.txt"
  echo "== where the node's CPU goes, by thread and library"
  perf report -i "$out/perf.data" --no-children -s pid,dso --stdio -g none --percent-limit 1 2>/dev/null |
    grep -E '^ +[0-9]'
  echo "== inclusive, by function (>= 2 %)"
  perf report -i "$out/perf.data" --children -s sym --stdio -g none --percent-limit 2 2>/dev/null |
    grep -E '^ +[0-9]' | cut -c1-160
  echo "perf data in $out/perf.data (perf report -i $out/perf.data)" >&2
else
  # The pair handler's own instructions; roscpp's network threads are left out.
  wrapper=$out/node-under-callgrind.sh
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s %s %s "$@"\n' "$out/callgrind.out" \
    "'--toggle-collect=ROSOstrelApp::PointsCallback*'" "$bin/ostrel_node" >"$wrapper"
  chmod +x "$wrapper"
  "${feed[@]}" --node "$wrapper" >"$out/results.txt" 2>"$out/stderr.log"
  callgrind_annotate --inclusive=yes "$out/callgrind.out" | head -60 | cut -c1-160
fi
