#!/usr/bin/env bash
# Runs every JavaScript suite again under each other Node.js major that scripts/setup.sh fetched,
# one run per major, against the existing build: the addons use only Node-API, whose ABI is
# stable across releases, so what the machine's Node.js built loads unchanged. The control
# panel's suite, which CTest runs under the machine's Node.js, runs here with the others.
# Expects scripts/setup.sh and scripts/build.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/js-suites.sh
build_dir=${BUILD_DIR:-build}
for major in "${node_majors[@]}"; do
  bin_dir=$node_cache/node-$major/bin
  if [ ! -x "$bin_dir/node" ]; then
    echo "Node.js $major is missing from $node_cache: run scripts/setup.sh" >&2
    exit 1
  fi
  echo "== JavaScript suites under Node.js $("$bin_dir/node" --version)"
  # First on PATH, so that the runner and every process it starts by name are this release.
  PATH="$bin_dir:$PATH" VISTREL_BUILD_DIR="$build_dir/Release" \
    node "${js_test_flags[@]}" test/*.test.js sim/test/control.test.js
done
