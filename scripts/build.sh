#!/usr/bin/env bash
# Configures and builds everything into build/ (addons in build/Release).
# BUILD_DIR and SANITIZE (address,undefined | thread) select other builds; arguments are passed
# on to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="${SANITIZE:-}" "$@" >/dev/null
cmake --build "$build_dir" -j "$jobs"
