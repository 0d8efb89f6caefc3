'use strict';
// scripts/bench.sh against stand-in benchmark binaries: it passes only when every bench_* of the
// build ran to the end without reporting an error, and names the binaries that did not.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');

// One run of Google Benchmark's JSON output. Benchmark writes a counter that is not a number as a
// bare NaN, which the runner has to read past.
const run = (extra) => ({
  name: 'BM_x', run_name: 'BM_x', run_type: 'iteration', repetitions: 1, iterations: 1000,
  real_time: 1.5, cpu_time: 1.5, time_unit: 'ns', ...extra,
});
const output = (benchmarks) =>
  JSON.stringify({ context: { date: 'now', num_cpus: 1, library_build_type: 'release' },
    benchmarks }).replace('"rate":null', '"rate":NaN');

// What a stand-in writes to its --benchmark_out file, and its exit status.
const clean = { json: output([run({ rate: null })]), status: 0 };
const crashes = { json: output([run()]), status: 3 };
const errs = {
  json: output([run({ error_occurred: true, error_message: 'no display to capture' })]),
  status: 0,
};

function stub(json, status) {
  return [
    '#!/bin/sh',
    'for arg; do case "$arg" in --benchmark_out=*) out=${arg#--benchmark_out=} ;; esac; done',
    `cat >"$out" <<'EOF'`, json, 'EOF',
    `exit ${status}`, '',
  ].join('\n');
}

test('bench.sh passes only when every built benchmark ran cleanly', () => {
  const cases = [
    // name, stand-ins by file name, exit status, what stderr says
    ['clean', { bench_clean: clean }, 0, /^$/],
    ['exits non-zero', { bench_crash: crashes }, 1, /FAIL bench_crash \(exit status 3\)/],
    ['reports an error', { bench_err: errs }, 1,
      /BM_x: no display to capture[\s\S]*FAIL bench_err \(reported an error\)/],
    ['none built', {}, 1, /no bench_\* binaries/],
    // A later clean binary neither stops at nor hides an earlier failure.
    ['one bad among clean', { bench_a: crashes, bench_b: clean }, 1,
      /^bench: FAIL bench_a \(exit status 3\)\n$/],
  ];
  for (const [name, stubs, status, stderr] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bench-runner-'));
    try {
      fs.mkdirSync(path.join(dir, 'Release'));
      for (const [file, { json, status: code }] of Object.entries(stubs)) {
        fs.writeFileSync(path.join(dir, 'Release', file), stub(json, code), { mode: 0o755 });
      }
      const child = spawnSync('bash', ['scripts/bench.sh'],
        { cwd: ROOT, env: { ...process.env, BUILD_DIR: dir }, encoding: 'utf8' });
      assert.equal(child.status, status, `${name}: ${child.stdout}${child.stderr}`);
      assert.match(child.stderr, stderr, name);
      for (const file of Object.keys(stubs)) assert.match(child.stdout, new RegExp(`== ${file}\n`));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
