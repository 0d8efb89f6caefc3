#!/usr/bin/env bash
# Builds the addons, the simulated macOS and its control addon again into build-libcxx/, with
# clang and libc++ (the compiler family and standard library of Apple's toolchain) and warnings
# as errors, then runs every JavaScript suite against that build. The native GoogleTest suites
# and the benchmarks stay on the GNU build: Debian builds GoogleTest and Google Benchmark for
# libstdc++. Expects scripts/setup.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/js-suites.sh
build_dir=build-libcxx
libcxx=-stdlib=libc++
BUILD_DIR=$build_dir bash scripts/build.sh \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_CXX_FLAGS=$libcxx -DCMAKE_EXE_LINKER_FLAGS=$libcxx \
  -DCMAKE_SHARED_LINKER_FLAGS=$libcxx -DCMAKE_MODULE_LINKER_FLAGS=$libcxx \
  -DVISTREL_WERROR=ON -DVISTREL_NATIVE_TESTS=OFF

echo "== JavaScript suites on the clang and libc++ build"
VISTREL_BUILD_DIR=$build_dir/Release \
  node "${js_test_flags[@]}" test/*.test.js sim/test/control.test.js
