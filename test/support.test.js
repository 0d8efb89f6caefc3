'use strict';
// The shared capture fixture lets go of every capture it made: a capture's callbacks keep the
// event loop alive until the capture is collected, so one that stays referenced keeps its
// suite's process from ending.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { captureFixture } = require('./support.js');
const { startDisplay } = require('./support-frames.js');

const newCapture = captureFixture(test);

// Names of the captures made here that have not been collected yet.
const live = new Set();
const registry = new FinalizationRegistry((name) => live.delete(name));

// Callbacks are made outside the scopes that refer to their capture: a closure that shares a
// scope with the capture would keep it alive through the callback's thread-safe function.
const noop = () => {};

// A running capture with every callback set, left to the fixture to stop.
async function runningWithCallbacks(name) {
  const capture = newCapture();
  live.add(name);
  registry.register(capture, name);
  capture.setLifecycleCallback(noop);
  capture.setAudioFrameCallback(noop);
  capture.setAudioDiagnosticCallback(noop);
  capture.setEncoderDiagnosticCallback(noop);
  await startDisplay(capture, name);
  return capture;
}

test('a test leaves a running capture with callbacks to the fixture', async () => {
  const capture = await runningWithCallbacks('first');
  assert.equal(capture.getFrameSinkDiagnostics().accepted, 0);
});

test('the fixture stopped and collected the capture of the test before', async () => {
  assert.deepEqual([...live], []);
  // The file's last capture, still referenced by this test when it returns.
  const capture = await runningWithCallbacks('last');
  assert.equal(capture.isEncoderAttached(), false);
});

test('a file whose last test still holds a capture with a callback ends by itself', () => {
  const script = `
    const test = require('node:test');
    const { addons, collect } = require(${JSON.stringify(require.resolve('./support.js'))});
    const noop = () => {};
    test('holds a capture with a callback when it returns', async () => {
      const capture = new addons.vistrel.ScreenCapture();
      capture.setLifecycleCallback(noop);
      // Held through full collections, as the captures of a real suite are, it is freed by
      // nothing but another full collection.
      await collect();
    });`;
  // Without the memory reducer V8 collects only when allocation asks for it, which an idle
  // process never does: a capture that nothing collects keeps the child running for good.
  const child = spawnSync(process.execPath, ['--no-memory-reducer', '-e', script],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.signal, null, 'the child had to be killed');
  assert.equal(child.status, 0, child.stdout + child.stderr);
});
