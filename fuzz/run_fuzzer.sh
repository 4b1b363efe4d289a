#!/bin/bash
# Builds the incoming-cloud fuzzer with clang and runs it over the committed corpus.
#   run_fuzzer.sh [BUILD_DIR] [RUNS] [extra libFuzzer flags...]
# BUILD_DIR defaults to a temporary directory, RUNS to 1000000; OSTREL_FUZZ_CXXFLAGS
# is added to the compile line (e.g. -fno-sanitize=null to look past a known
# finding). New inputs the
# fuzzer finds go to BUILD_DIR/corpus, never into the committed seeds; crashes,
# hangs and their minimised forms are written to BUILD_DIR too.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-}"
runs="${2:-1000000}"
shift $(($# < 2 ? $# : 2))
if [[ -z "$build" ]]; then
  build="$(mktemp -d -t ostrel-fuzz.XXXXXX)"
fi
mkdir -p "$build/corpus"

# The conversion needs no ROS; PCL's warnings need pcl_common.
clang++ -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/include" -isystem /usr/include/pcl-1.13 -isystem /usr/include/eigen3 \
  "$here/incoming_cloud_fuzzer.cpp" "$root/src/frontend/incoming_cloud.cpp" "$root/src/core/bounds.cpp" "$root/src/core/pose.cpp" "$root/src/core/result/publishing.cpp" "$root/src/core/result/report.cpp" \
  -lpcl_common ${OSTREL_FUZZ_CXXFLAGS:-} \
  -o "$build/incoming_cloud_fuzzer"

echo "fuzzer: $build/incoming_cloud_fuzzer"
cd "$build"
# A conversion bounded by the data runs in microseconds: a second means a hang.
exec ./incoming_cloud_fuzzer -runs="$runs" -timeout=2 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$build/" "$@" "$build/corpus" "$here/corpus"
