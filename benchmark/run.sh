#!/usr/bin/env bash
# Measures ostrel beside its floors in one run and prints one set of tables. Usage:
#   benchmark/run.sh [--parts LIST] [BUILD_DIR]   (default: $OSTREL_BUILD_DIR, else the project's build-release/)
# LIST: comma-separated parts, default all of them:
#   node          the real ostrel_node under a ROS master of its own beside the library floor
#   calibrate     ostrel_calibrate on a bag of the floor's pairs beside the same floor
#   registration  ostrel's NDT beside PCL's over whole calibrations, on 1, 4 and all cores
#   search        the mounting search with a 100k-point parent on 4 cores
#   refinement    the refinement after the mean beside the whole calibration, on one core
#   recording     reading ROS 2 recordings (MCAP) of growing length: peak memory, and reading beside calibrating
#   motion        the rig's ego-motion beside the schedule's registration, on the simulator driving
#   whole         whole calibrations from no guess (one child; the five-LiDAR rig) on 1, 4 and all cores beside
#                 the library's own schedule of the same pair on one thread
# Knobs (environment): OSTREL_BENCH_PARTS (as --parts), OSTREL_BENCH_SIZES, OSTREL_BENCH_REGISTERED_PAIRS,
# OSTREL_BENCH_FIXED_PAIRS, OSTREL_BENCH_FIXED_CPU (seconds of CPU per fixed-phase measurement),
# OSTREL_BENCH_CALIBRATE_SIZES, OSTREL_BENCH_REGISTRATIONS, OSTREL_BENCH_SEARCH_CASES, OSTREL_BENCH_REFINEMENT_CASES,
# OSTREL_BENCH_RECORDING_PAIRS (pairs of each recording; the longest is several GB),
# OSTREL_BENCH_OUT (folder for the raw results and the programs' output).
# Every cloud comes from the project's simulator.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
if [ "${1:-}" = "--parts" ]; then
  export OSTREL_BENCH_PARTS=$2
  shift 2
fi
parts=,${OSTREL_BENCH_PARTS:-node,calibrate,registration,search,refinement,recording,motion,whole},
build=${1:-${OSTREL_BUILD_DIR:-$repo/build-release}}
bin=$build/devel/lib/ostrel
sizes=${OSTREL_BENCH_SIZES:-"30000 60000 120000 260000"}
registered_pairs=${OSTREL_BENCH_REGISTERED_PAIRS:-20}
fixed_pairs=${OSTREL_BENCH_FIXED_PAIRS:-20}
fixed_cpu=${OSTREL_BENCH_FIXED_CPU:-3.0}
calibrate_sizes=${OSTREL_BENCH_CALIBRATE_SIZES:-30000}
registrations=${OSTREL_BENCH_REGISTRATIONS:-100}
search_cases=${OSTREL_BENCH_SEARCH_CASES:-8}
recording_pairs=${OSTREL_BENCH_RECORDING_PAIRS:-"101 800 3200"}
refinement_cases=${OSTREL_BENCH_REFINEMENT_CASES:-4}
out=${OSTREL_BENCH_OUT:-$(mktemp -d -t ostrel-bench.XXXXXX)}
PYTHON=/usr/bin/python3

wants() { [[ $parts == *,$1,* ]]; }
for part in ${parts//,/ }; do
  case $part in
    node | calibrate | registration | search | refinement | recording | motion | whole) ;;
    *) echo "run.sh: no part '$part'; the parts: node, calibrate, registration, search, refinement, recording, motion, whole" >&2; exit 2 ;;
  esac
done

for program in ostrel_node ostrel_calibrate ostrel_benchmark_feeder ostrel_benchmark_floor ostrel_benchmark_bag \
  ostrel_registration_bench ostrel_search_bench ostrel_refinement_bench ostrel_recording_bench ostrel_motion_bench ostrel_sim_pair \
  ostrel_sim_rig; do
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
# The machine's load average as each part starts, for the table's note on how busy it was.
load() { awk -v when="$1" '{print "LOAD when=" when, "one=" $1, "five=" $2, "fifteen=" $3}' /proc/loadavg >>"$results"; }
feed=("$bin/ostrel_benchmark_feeder" --floor "$bin/ostrel_benchmark_floor" "${scene[@]}")
started=$(date +%s)
if wants node; then
  load node
  for size in $sizes; do
    step "registered pairs, $size points" "${feed[@]}" --node "$bin/ostrel_node" --mode register --size "$size" \
      --pairs "$registered_pairs" --log "$out/node-register-$size.log"
    step "fixed-transform pairs, $size points" "${feed[@]}" --node "$bin/ostrel_node" --mode fixed --size "$size" \
      --pairs "$fixed_pairs" --min-cpu "$fixed_cpu" --log "$out/node-fixed-$size.log"
  done
fi
if wants calibrate; then
  load calibrate
  for size in $calibrate_sizes; do
    # 100 registered pairs and the one that forms the mean.
    step "ostrel_calibrate bag, $size points" "$bin/ostrel_benchmark_bag" "$out/pairs-$size.bag" "$size" 101 "${scene[@]}"
    step "ostrel_calibrate on the bag, $size points" "${feed[@]}" --calibrate "$bin/ostrel_calibrate" \
      --bag "$out/pairs-$size.bag" --mode calibrate --size "$size" --log "$out/calibrate-$size.out"
    rm -f "$out/pairs-$size.bag"
  done
fi
if wants registration; then
  load registration
  step "registration, $registrations per calibration" "$bin/ostrel_registration_bench" "$registrations"
fi
if wants search; then
  load search
  step "mounting search, $search_cases cases" "$bin/ostrel_search_bench" --threads 4 --cases "$search_cases"
fi
if wants refinement; then
  load refinement
  step "refinement, $refinement_cases cases" "$bin/ostrel_refinement_bench" --cases "$refinement_cases"
fi

if wants recording; then
  load recording
  topics=(/bench/parent/points /bench/child/points)
  for pairs in $recording_pairs; do
    recording=$out/recording-$pairs.mcap
    step "recording of $pairs pairs" $PYTHON "$here/write_mcap.py" "$out/scene/parent.pcd" "$out/scene/child.pcd" \
      "$recording" "$pairs"
    step "reading the recording of $pairs pairs" "$bin/ostrel_recording_bench" "$recording" "${topics[@]}" 0
    if [ "$pairs" = "${recording_pairs%% *}" ]; then
      # The calibration reads its 101 pairs twice: counting them, then calibrating.
      step "reading 101 pairs" "$bin/ostrel_recording_bench" "$recording" "${topics[@]}" 101
      # Its report goes to a file of its own; /usr/bin/time's line to the results.
      step "calibrating from the recording" bash -c '"$@" >"$0"' "$out/calibrate-recording.out" \
        /usr/bin/time -o "$out/calibrate-recording.time" -f "RECORDING kind=calibrate cpu_s=%U+%S peak_rss_kb=%M" \
        "$bin/ostrel_calibrate" --bag "$recording" --parent-topic "${topics[0]}" --child-topic "${topics[1]}" \
        --threads 1 --result-file "$out/calibrate-recording.yaml"
      cat "$out/calibrate-recording.time" >>"$results"
    fi
    rm -f "$recording"
  done
fi

if wants motion; then
  load motion
  step "ego-motion, 20 pairs a case" "$bin/ostrel_motion_bench" 20
fi
if wants whole; then
  load whole
  # The simulated car: a 64-beam roof and four 16-beam corners. The floor is the bare library's 100
  # registrations of the roof and the front-left corner on one core, from no guess.
  rig=$out/rig
  mkdir -p "$rig"
  "$bin/ostrel_sim_rig" "$rig" >"$rig/sim_rig.log"
  corners=("$rig/front_left.pcd" "$rig/front_right.pcd" "$rig/rear_left.pcd" "$rig/rear_right.pcd")
  read -r -a usable <<<"$(taskset -pc $$ | sed 's/.*: //' | $PYTHON -c '
import sys
cores = []
for part in sys.stdin.read().strip().split(","):
    first, _, last = part.partition("-")
    cores += range(int(first), int(last or first) + 1)
print(" ".join(map(str, cores)))')"
  step "library schedule of the roof and one corner, one core" taskset -c "${usable[0]}" \
    "$bin/ostrel_benchmark_floor" schedule "$rig/roof.pcd" "${corners[0]}"
  counts=(1)
  [ "${#usable[@]}" -ge 4 ] && counts+=(4)
  [ "${#usable[@]}" -gt 4 ] && counts+=("${#usable[@]}")
  for count in "${counts[@]}"; do
    cpus=$(IFS=,; echo "${usable[*]:0:$count}")
    for kind in child rig; do
      inputs=("${corners[0]}")
      [ "$kind" = rig ] && inputs=("${corners[@]}")
      # All cores of the CPU set (--threads 0, the command's default); a FAIL (status 2) is a result too.
      step "whole calibration, $kind, $count cores" bash -c '"$@" >"$0" 2>&1 || [ $? -eq 2 ]' \
        "$out/whole-$kind-$count.log" /usr/bin/time -o "$out/whole-$kind-$count.time" \
        -f "WHOLE kind=$kind cores=$count wall_s=%e cpu_s=%U+%S peak_rss_kb=%M" \
        taskset -c "$cpus" "$bin/ostrel_calibrate" "$rig/roof.pcd" "${inputs[@]}" --auto-guess
      cat "$out/whole-$kind-$count.time" >>"$results"
    done
  done
fi
load end
seconds=$(($(date +%s) - started))

clouds=$(grep -m1 -o 'feeder: .*' "$out/stderr.log" | sed 's/^feeder: //' || true)
$PYTHON "$here/table.py" "$results" --scene "$clouds" --seconds "$seconds" | tee "$out/table.md"
echo "run.sh: raw results, the programs' output and logs in $out" >&2
