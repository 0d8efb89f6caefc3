#!/usr/bin/env bash
# Configures and builds everything into build/ (addons in build/Release).
# BUILD_DIR and SANITIZE (address,undefined | thread) select other builds, and BUILD_TARGETS
# (CMake target names, separated by spaces) builds only those and what they need; arguments are
# passed on to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
build_dir=${BUILD_DIR:-build}
read -r -a targets <<<"${BUILD_TARGETS:-}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="${SANITIZE:-}" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
