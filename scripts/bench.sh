#!/usr/bin/env bash
# Runs every native benchmark of a build (bench_* in its Release folder) once, briefly, to see
# that each still runs to the end: nothing timed is judged. Fails, naming the binary, when one
# exits non-zero or reports an error (SkipWithError exits 0), and when there are none, since
# then nothing was checked. Expects scripts/build.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

benches=()
for path in "$build_dir"/Release/bench_*; do
  [ -f "$path" ] && [ -x "$path" ] && benches+=("$path")
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench: no bench_* binaries in $build_dir/Release (is Google Benchmark installed?)" >&2
  exit 1
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
failed=()
for bench in "${benches[@]}"; do
  name=${bench##*/}
  echo "== $name"
  : >"$results"
  status=0
  # The console keeps the human-readable table; the JSON copy says which runs failed.
  "$bench" --benchmark_min_time=0.01 --benchmark_out="$results" --benchmark_out_format=json ||
    status=$?
  if [ "$status" -ne 0 ]; then
    failed+=("$name (exit status $status)")
    continue
  fi
  # Google Benchmark writes a counter that is not a number as a bare NaN or Infinity, which
  # JSON does not allow.
  if ! node -e '
    const text = require("fs").readFileSync(process.argv[1], "utf8");
    const json = text.replace(/(:\s*)-?(?:NaN|Infinity)\b/g, (_, colon) => colon + "null");
    const runs = JSON.parse(json).benchmarks;
    const errors = runs.filter((run) => run.error_occurred);
    for (const run of errors) console.error(run.name + ": " + run.error_message);
    if (runs.length === 0) console.error("no benchmark ran");
    process.exit(runs.length === 0 || errors.length > 0 ? 1 : 0);
  ' "$results"; then
    failed+=("$name (reported an error)")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  printf 'bench: FAIL %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "bench: ${#benches[@]} benchmark binaries ran"
