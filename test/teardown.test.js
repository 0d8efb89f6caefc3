'use strict';
// Worker environments torn down while their captures' promise bodies are still queued or waiting:
// the process goes on, nothing is used after it was freed, no stream is left behind. Each case
// runs in a process of its own (the runtime's worker count is per process) and waits out a
// 30 second limit; the three run at the same time.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const CHILD = path.join(__dirname, 'support-teardown.js');
const SANITIZER_REPORT = /Sanitizer|runtime error:|terminate called/;

function runCase(caseName, extraEnv = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [CHILD, caseName], {
      env: { ...process.env, ...extraEnv },
      timeout: 90000,
    }, (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

test('a worker terminated while its captures wait', { concurrency: true }, async (t) => {
  const cases = [
    ['while a start waits for a start handler that never runs', 'startHandlerNeverRuns', {}],
    ['while a start waits for content that never comes', 'contentNeverComes', {}],
    ['with a stop queued behind a busy runtime', 'stopQueuedBehindBusyRuntime',
      { NAPI_RUNTIME_WORKERS: '1' }],
  ];
  await Promise.all(cases.map(([what, caseName, env]) => t.test(what, async () => {
    const { error, stdout, stderr } = await runCase(caseName, env);
    assert.doesNotMatch(stderr, SANITIZER_REPORT);
    assert.equal(error, null, stderr);
    assert.equal(stdout.trim(), 'ok');
  })));
});
