#!/usr/bin/env bash
# Only the benchmark's ostrel_calibrate row: benchmark/run.sh --parts calibrate [BUILD_DIR].
exec "$(dirname "${BASH_SOURCE[0]}")/run.sh" --parts calibrate "$@"
