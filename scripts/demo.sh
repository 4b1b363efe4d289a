#!/usr/bin/env bash
# The demo, from nothing: installs, builds, runs two simulated LiDARs and the
# calibrator under a private ROS master, and checks the result against the
# simulated mounting. Exits non-zero when the calibration misses.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export OSTREL_BUILD_DIR="${OSTREL_BUILD_DIR:-$root/build-release}"

echo "ostrel demo: installing and building (first run takes a few minutes)"
mkdir -p "$OSTREL_BUILD_DIR"
bash "$root/scripts/build.sh" > "$OSTREL_BUILD_DIR/demo-build.log" 2>&1 \
  || { tail -n 40 "$OSTREL_BUILD_DIR/demo-build.log"; exit 1; }
exec /usr/bin/python3 "$root/scripts/demo.py" "$@"
