'use strict';
// A stream that ScreenCaptureKit ends by itself, as the lifecycle callback sees it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, collect } = require('./support.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

async function settle() {
  await new Promise((resolve) => setTimeout(resolve, 30));
}

async function runningCapture() {
  const events = [];
  const capture = new ScreenCapture();
  capture.setLifecycleCallback((event) => events.push(event));
  await capture.start('1', 'screen', 0, 0, 30);
  return { capture, events, stream: sim.streams().at(-1) };
}

test('stream stops as lifecycle events', async (t) => {
  const cases = [
    ['user stop', -3817, 'SCStreamErrorDomain', 'D', [['closed-clean', 'D']]],
    ['user stop in a domain containing the name', -3817, 'com.apple.SCStreamErrorDomain.v2', 'D',
      [['closed-clean', 'D']]],
    ['user stop code in another domain', -3817, 'NSCocoaErrorDomain', 'D',
      [['error', 'D'], ['closed', '']]],
    ['other code', -3801, 'SCStreamErrorDomain', 'D', [['error', 'D'], ['closed', '']]],
    ['empty description, user stop', -3817, 'SCStreamErrorDomain', '',
      [['closed-clean', 'stream stopped']]],
    ['empty description, error', 1, 'X', '', [['error', 'stream stopped'], ['closed', '']]],
    // Values outside what ScreenCaptureKit documents end neither the process nor the events.
    ['code 2147483647', 2147483647, 'SCStreamErrorDomain', 'D', [['error', 'D'], ['closed', '']]],
    ['code -2147483647', -2147483647, 'SCStreamErrorDomain', 'D',
      [['error', 'D'], ['closed', '']]],
    ['an IOKit status stored unsigned', 3758097122, 'NSOSStatusErrorDomain', 'D',
      [['error', 'D'], ['closed', '']]],
    ['user stop code with an empty domain', -3817, '', 'D', [['error', 'D'], ['closed', '']]],
  ];
  for (const [what, code, domain, description, expected] of cases) {
    await t.test(what, async () => {
      sim.reset();
      const { capture, events, stream } = await runningCapture();
      await sim.failStream(stream.id, { code, domain, description });
      await settle();
      assert.deepEqual(events, expected);
      await capture.stop();
    });
  }
});

test('without a lifecycle callback a stream stop is silent but the capture counts as stopped',
  async () => {
    sim.reset();
    const capture = new ScreenCapture();
    await capture.start('1', 'screen', 0, 0, 30);
    await sim.failStream(sim.streams()[0].id, { code: 5, domain: 'X', description: 'D' });
    await assert.rejects(capture.start('1', 'screen', 0, 0, 30),
      { message: 'ScreenCapture is already running' });
    // A lifecycle callback set afterwards receives nothing of the earlier stop.
    const events = [];
    capture.setLifecycleCallback((event) => events.push(event));
    await settle();
    assert.deepEqual(events, []);
    await capture.stop();
  });

test('a stopped delegate and a finalised capture send nothing', async () => {
  sim.reset();
  const stopped = await runningCapture();
  await stopped.capture.stop();
  await sim.failStream(stopped.stream.id, { code: 1, domain: 'X', description: 'late' })
    .catch(() => {});

  const events = [];
  const streamId = await (async () => {
    const capture = new ScreenCapture();
    capture.setLifecycleCallback((event) => events.push(event));
    await capture.start('1', 'screen', 0, 0, 30);
    return sim.streams().at(-1).id;
  })();
  await collect();
  await sim.failStream(streamId, { code: 1, domain: 'X', description: 'late' }).catch(() => {});
  await settle();
  assert.deepEqual(stopped.events, []);
  assert.deepEqual(events, []);
});
