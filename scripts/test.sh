#!/usr/bin/env bash
# Runs every native test (CTest) and every JavaScript suite against one build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
source scripts/js-suites.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
VISTREL_BUILD_DIR="$build_dir/Release" node "${js_test_flags[@]}" test/*.test.js
