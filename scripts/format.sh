#!/usr/bin/env bash
# Lays out the project's C++ files by .clang-format; with --check, lists the
# files that are not laid out so and fails, changing nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
git rev-parse --is-inside-work-tree > /dev/null 2>&1 || { echo "format.sh works on a git clone of the project" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
