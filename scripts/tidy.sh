#!/usr/bin/env bash
# Runs the checks of .clang-tidy (code nothing calls, a few bug patterns) over
# the project's C++ sources, with the compile commands of a build (build-release/
# by default, OSTREL_BUILD_DIR otherwise; scripts/build.sh makes it). Fails on a finding.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${OSTREL_BUILD_DIR:-$root/build-release}"
[[ -f "$build/compile_commands.json" ]] || { echo "no $build/compile_commands.json: run scripts/build.sh first" >&2; exit 1; }
cd "$root"
mapfile -t files < <(git ls-files '*.cpp')
findings="$(printf '%s\n' "${files[@]}" | xargs -P "${OSTREL_JOBS:-$(nproc)}" -n 4 \
  clang-tidy -p "$build" --quiet --extra-arg=-Wunused-member-function 2>/dev/null | grep -E ': (warning|error):' || true)"
if [[ -n "$findings" ]]; then
  echo "$findings"
  exit 1
fi
echo "clang-tidy: nothing found in ${#files[@]} files"
