#!/usr/bin/env bash
# Rewrites the passages of the docs that list the parameters (the README's table under "Parameters", its ranges,
# the list of ostrel_calibrate's options, odd-input.md's ranges, rig.md's shared args and rig.launch's)
# from the parameter table, src/frontend/parameters.cpp.
# Run it after changing the table; the parameter_docs suite fails until then.
#   OSTREL_BUILD_DIR   the build to use (default: build-release/ in the project), built if missing
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OSTREL_BUILD_DIR:-$root/build-release}"

[ -f "$build/CMakeCache.txt" ] || OSTREL_BUILD_DIR="$build" bash "$root/scripts/build.sh"
cmake --build "$build" --target ostrel_parameter_docs -j "${OSTREL_JOBS:-$(nproc)}" > /dev/null
"$build/devel/lib/ostrel/ostrel_parameter_docs" "$root/README.md" "$root/docs/odd-input.md" "$root/docs/rig.md" "$root/launch/rig.launch"
