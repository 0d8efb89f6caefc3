'use strict';
// A window capture in a process that has never talked to the window server, as a plain Node
// process has not: the start opens the connection itself, so the capture runs and the process
// ends normally. Runs in a new process, since the connection, once open, lasts as long as the
// process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');

const CHILD = path.join(__dirname, 'support-window-capture.js');
const SANITIZER_REPORT = /Sanitizer|runtime error:|terminate called/;

test('a fresh process captures a window and delivers its frames', async () => {
  const { error, stdout, stderr } = await new Promise((resolve) => {
    execFile(process.execPath, [CHILD], { timeout: 60000 },
      (failure, out, err) => resolve({ error: failure, stdout: out, stderr: err }));
  });
  assert.doesNotMatch(stderr, SANITIZER_REPORT);
  assert.equal(error, null, stderr);
  assert.equal(stdout.trim(), 'ok');
});
