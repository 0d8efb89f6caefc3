#!/usr/bin/env bash
# Compiles every product translation unit (the addons and the libraries they are built from,
# not the simulation, the tests or the benchmarks) for macOS at the deployment target, syntax
# only, so that a use of a platform declaration newer than that target without a
# __builtin_available guard fails here as Apple's clang fails it on a Mac
# (-Wunguarded-availability-new). The simulated headers carry the SDK's availability attributes;
# a compile for Linux never checks them.
#
# There is no macOS SDK here, so each unit is preprocessed for Linux (clang and libc++, with the
# include paths and definitions CMake gives it, and MACOS_AVAILABILITY_CHECK, which keeps the
# product's guards in their Apple form) and the preprocessed text is then compiled for
# x86_64-apple-macos. libc++ is configured for Linux: its aligned allocation functions, which
# Apple's libc++ marks as 10.13+, are left out (-fno-aligned-allocation) so that they do not
# stand in for the product's own uses.
#
# Prints one line per failing unit and exits non-zero when any fails. Expects scripts/setup.sh
# to have run (clang 19 and libc++).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
build_dir=build-availability
root=$PWD

# Only configured: compile_commands.json gives each unit's flags.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DVISTREL_NATIVE_TESTS=OFF >/dev/null
target=$(sed -n 's/^CMAKE_OSX_DEPLOYMENT_TARGET:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[ -n "$target" ] || { echo "availability: no CMAKE_OSX_DEPLOYMENT_TARGET in the cache" >&2; exit 1; }

out_dir=$build_dir/units
rm -rf "$out_dir"
mkdir -p "$out_dir"

# One line per product unit: its source, then the flags CMake compiles it with, less the
# compiler, its output and the -c of its source.
node -e '
  const units = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const product = new RegExp("^" + process.argv[2] + "/native/[^/]+/src/[^/]+\\.cc$");
  for (const unit of units) {
    if (!product.test(unit.file)) continue;
    const words = unit.command.split(/\s+/).slice(1);
    const flags = [];
    for (let i = 0; i < words.length; i++) {
      if (words[i] === "-o" || words[i] === "-c") i++;
      else flags.push(words[i]);
    }
    console.log([unit.file, ...flags].join(" "));
  }
' "$build_dir/compile_commands.json" "$root" >"$out_dir/units.txt"
units=$(wc -l <"$out_dir/units.txt")
[ "$units" -gt 0 ] || { echo "availability: no product units in compile_commands.json" >&2; exit 1; }

check_unit() {
  local source=$1
  shift
  local name=${source#"$root"/}
  local base=$out_dir/${name//\//_}
  if ! clang++-19 "$@" -stdlib=libc++ -fno-aligned-allocation -std=c++23 \
    -DMACOS_AVAILABILITY_CHECK -E "$source" \
    -o "$base.ii" 2>"$base.log"; then
    echo "FAIL $name: preprocessing: $(grep -m1 'error' "$base.log" || head -n1 "$base.log")"
    return 1
  fi
  if ! clang++-19 -std=c++23 -target "x86_64-apple-macos$target" -fsyntax-only \
    -Werror=unguarded-availability-new "$base.ii" 2>"$base.log"; then
    echo "FAIL $name: $(grep -m1 'error' "$base.log" | sed "s|$root/||g")"
    return 1
  fi
}
export -f check_unit
export root out_dir target

if xargs -P "$jobs" -L 1 bash -c 'check_unit "$@"' _ <"$out_dir/units.txt"; then
  echo "availability: $units product units compile for macOS $target"
else
  echo "availability: failing units above; clang's diagnostics in $out_dir/*.log" >&2
  exit 1
fi
