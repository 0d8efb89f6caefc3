#!/usr/bin/env bash
# Configures and builds everything into build/ (addons in build/Release).
# BUILD_DIR and SANITIZE (address,undefined | thread) select other builds.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
