#!/bin/bash
# Builds the fuzzer of one of ostrel_calibrate's readers with clang and runs it over its corpus.
#   run_reader_fuzzer.sh pcd|bag|ros2 [BUILD_DIR] [RUNS] [extra libFuzzer flags...]
# BUILD_DIR defaults to a temporary directory, RUNS to 100000. New inputs go to
# BUILD_DIR/corpus, crashes, hangs and out-of-memory inputs to BUILD_DIR.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
reader="${1:?usage: run_reader_fuzzer.sh pcd|bag|ros2 [BUILD_DIR] [RUNS] [libFuzzer flags...]}"
case "$reader" in
  pcd) entry=pcd; sources=("$root/src/calibrate/pcd_"*.cpp) ;;
  # Recordings are opened by content: one entry point reaches every kind, each with its own seeds.
  bag|ros2) entry=bag; sources=("$root/src/calibrate/"{bag_,recording,ros2_,mcap_,db3_,cdr_}*.cpp) ;;
  *) echo "run_reader_fuzzer.sh: no reader '$reader' (pcd, bag or ros2)" >&2; exit 2 ;;
esac
build="${2:-}"
runs="${3:-100000}"
shift $(($# < 3 ? $# : 3))
if [[ -z "$build" ]]; then
  build="$(mktemp -d /tmp/ostrel-fuzz-"$reader".XXXXXX)"
fi
mkdir -p "$build/corpus"

# rosbag's header includes the distribution's pluginlib, whose headers sit one directory deeper.
bag_includes=()
for package in pluginlib class_loader ament_index_cpp rcpputils rcutils; do
  [[ -d /usr/include/$package/$package ]] && bag_includes+=(-isystem "/usr/include/$package")
done

# As in the sanitizer build: under ASan Eigen would free blocks the prebuilt PCL allocated its own way.
clang++ -std=c++17 -g -O1 -fno-omit-frame-pointer -DEIGEN_MALLOC_ALREADY_ALIGNED=1 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/include" -I"$root/src/calibrate" -isystem /usr/include/pcl-1.13 -isystem /usr/include/eigen3 \
  "${bag_includes[@]}" \
  "$here/${entry}_reader_fuzzer.cpp" "${sources[@]}" "$root/src/calibrate/errors.cpp" \
  "$root/src/frontend/incoming_cloud.cpp" "$root/src/frontend/cloud_pairing.cpp" "$root/src/frontend/yaml_file.cpp" \
  "$root/src/core/bounds.cpp" "$root/src/core/pose.cpp" "$root/src/core/result/publishing.cpp" "$root/src/core/result/report.cpp" \
  -lpcl_io -lpcl_common -lrosbag_storage -lroscpp_serialization -lrostime -lcpp_common \
  -lroslz4 -lbz2 -lsqlite3 -lzstd -llz4 -ldeflate -lyaml-cpp -lz \
  -lboost_system -o "$build/${reader}_reader_fuzzer"

echo "fuzzer: $build/${reader}_reader_fuzzer"
cd "$build"
# Reading a small file takes milliseconds; a hang or a header's claimed gigabytes show as a timeout or OOM.
exec "./${reader}_reader_fuzzer" -runs="$runs" -timeout=5 -rss_limit_mb=2048 -max_len=20000 -print_final_stats=1 \
  -artifact_prefix="$build/" "$@" "$build/corpus" "$here/corpus-$reader"
