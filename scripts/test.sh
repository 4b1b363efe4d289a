#!/usr/bin/env bash
# Installs, builds and runs the whole test suite: unit tests and the suites that
# run the real node under private ROS masters.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OSTREL_BUILD_DIR:-$root/build-release}"

OSTREL_BUILD_DIR="$build" bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "${OSTREL_JOBS:-$(nproc)}" "$@"
