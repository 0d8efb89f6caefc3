'use strict';
// The module's JavaScript surface: exports, the ScreenCapture class, several environments.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addons } = require('./support.js');

const METHODS = [
  'attachEncoder', 'detachEncoder', 'enableAudioCapture', 'encoderRingFullCount',
  'getFrameSinkDiagnostics', 'isEncoderAttached', 'setAudioDiagnosticCallback',
  'setAudioFrameCallback', 'setEncoderDiagnosticCallback', 'setFrameSinkHandle',
  'setLifecycleCallback', 'start', 'stop',
];

// Runs `source` in a worker that loads vistrel there; resolves with what it posts.
function inWorker(source) {
  const worker = new Worker(
    `const { parentPort } = require('node:worker_threads');
     const vistrel = require(${JSON.stringify(require.resolve('../index.js'))}).vistrel;
     (async () => { ${source} })().then((v) => parentPort.postMessage(v),
       (e) => parentPort.postMessage({ error: String(e) }));`,
    { eval: true, env: process.env });
  return new Promise((resolve, reject) => {
    worker.once('message', (value) => resolve({ worker, value }));
    worker.once('error', reject);
  });
}

// The first environment to register is a worker, so tearing it down is observable.
test('a second environment gets its own surface; tearing down the first keeps the runtime',
  async () => {
    const first = await inWorker(`
      return { keys: Object.keys(vistrel), sources: (await vistrel.listSources()).length };`);
    assert.deepEqual(first.value, {
      keys: ['listSources', 'getBackendInfo', 'getBackendAvailability', 'ScreenCapture'],
      sources: 1,
    });
    const { vistrel } = addons;
    const workerKeys = first.value.keys;
    assert.deepEqual(Object.keys(vistrel), workerKeys);
    await first.worker.terminate();
    // The runtime is still there: promise bodies still run.
    assert.equal((await vistrel.listSources()).length, 1);
    const availability = await vistrel.getBackendAvailability();
    assert.equal(availability.screenPermission, 'granted');
    await new vistrel.ScreenCapture().stop();
  });

test('exports are the three functions and the class, in order', () => {
  const { vistrel } = addons;
  assert.deepEqual(Object.keys(vistrel),
    ['listSources', 'getBackendInfo', 'getBackendAvailability', 'ScreenCapture']);
  for (const name of ['listSources', 'getBackendInfo', 'getBackendAvailability']) {
    assert.equal(typeof vistrel[name], 'function');
    assert.equal(vistrel[name].name, name);
  }
  assert.equal(typeof vistrel.ScreenCapture, 'function');
  assert.equal(vistrel.ScreenCapture.name, 'ScreenCapture');
});

test('the prototype holds the thirteen methods and constructor; no static members', () => {
  const { ScreenCapture } = addons.vistrel;
  const own = Object.getOwnPropertyNames(ScreenCapture.prototype);
  assert.deepEqual([...own].sort(), [...METHODS, 'constructor'].sort());
  for (const name of METHODS) {
    const descriptor = Object.getOwnPropertyDescriptor(ScreenCapture.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable],
      [true, true, true], name);
  }
  assert.equal(ScreenCapture.prototype.constructor, ScreenCapture);
  // Only what every native function carries.
  const builtIn = new Set(['arguments', 'caller', 'length', 'name', 'prototype']);
  assert.deepEqual(Object.getOwnPropertyNames(ScreenCapture).filter((n) => !builtIn.has(n)), []);
  assert.deepEqual(Object.getOwnPropertySymbols(ScreenCapture), []);
});
