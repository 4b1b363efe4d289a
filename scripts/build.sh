#!/usr/bin/env bash
# Installs what ostrel needs and builds it, by default into build-release/.
#   OSTREL_BUILD_DIR   where to build (default: build-release/ in the project; rosrun skips a package's build/)
#   OSTREL_CMAKE_ARGS  extra CMake arguments, e.g. -DOSTREL_SANITIZE=ON
#   OSTREL_JOBS        parallel compile jobs (default: the cores this process may use)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OSTREL_BUILD_DIR:-$root/build-release}"

bash "$root/scripts/install_deps.sh"
mkdir -p "$build"
# catkin and the ROS Python tools need Debian's interpreter, whatever python3 comes first on PATH.
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" ${OSTREL_CMAKE_ARGS:-} > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "${OSTREL_JOBS:-$(nproc)}"
