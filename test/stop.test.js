'use strict';
// Stopping a capture and collecting capture objects.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, collect } = require('./support.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

test('stop on a new object resolves undefined, twice', async () => {
  sim.reset();
  const capture = new ScreenCapture();
  const promise = capture.stop('extra');
  assert.ok(promise instanceof Promise);
  assert.equal(await promise, undefined);
  assert.equal(await capture.stop(), undefined);
  assert.deepEqual(capture.getFrameSinkDiagnostics(),
    { accepted: 0, coalesced: 0, rejected: 0, mediaFramesDroppedWithoutSink: 0 });
});

test('stop ends a running stream once and keeps the counts; a second stop sends nothing',
  async () => {
    sim.reset();
    const baseline = sim.liveObjects();
    const capture = new ScreenCapture();
    await capture.start('1', 'screen', 0, 0, 30);
    const [stream] = sim.streams();
    assert.equal(stream.state, 'running');
    await sim.pushVideo(stream.id, { format: '420v', width: 64, height: 32 });
    await capture.stop();
    assert.equal(sim.streams()[0].state, 'stopped');
    assert.equal(capture.getFrameSinkDiagnostics().mediaFramesDroppedWithoutSink, 1);
    await capture.stop();
    assert.equal(sim.streams().length, 1);
    assert.equal(capture.isEncoderAttached(), false);
    assert.equal(capture.encoderRingFullCount(), 0);
    // Started again after stop.
    await capture.start('1', 'screen', 0, 0, 30);
    await capture.stop();
    await collect();
    assert.deepEqual(sim.liveObjects(), baseline);
  });

test('a stop right after an unawaited start stops what that start asked for', async () => {
  sim.reset();
  const baseline = sim.liveObjects();
  // The stop's body runs while the start is still fetching the content.
  sim.setContentFetch('deliver', 100);
  const capture = new ScreenCapture();
  const starting = capture.start('1', 'screen', 0, 0, 30);
  await capture.stop();
  const streams = sim.streams();
  assert.equal(streams.length, 1);
  assert.deepEqual(streams.map((stream) => stream.state), ['stopped']);
  // The start settles with its own result; the capture is free to start again.
  await Promise.allSettled([starting]);
  assert.equal(sim.streams()[0].state, 'stopped');
  sim.setContentFetch('deliver');
  await capture.start('1', 'screen', 0, 0, 30);
  assert.equal(sim.streams()[1].state, 'running');
  await capture.stop();
  await collect();
  assert.deepEqual(sim.liveObjects(), baseline);
});

test('collecting an idle capture object does not block', async () => {
  sim.reset();
  sim.setStreamBehaviour({ stop: 'never' });
  const baseline = sim.liveObjects();
  (() => {
    const capture = new ScreenCapture();
    capture.setLifecycleCallback(() => {});
    capture.enableAudioCapture(true, 48000, 2);
  })();
  const started = Date.now();
  await collect();
  assert.ok(Date.now() - started < 5000);
  assert.deepEqual(sim.liveObjects(), baseline);
  sim.reset();
});

test('collecting a running capture object stops its stream', async () => {
  sim.reset();
  await (async () => {
    const capture = new ScreenCapture();
    await capture.start('1', 'screen', 0, 0, 30);
  })();
  assert.equal(sim.streams()[0].state, 'running');
  await collect();
  assert.equal(sim.streams()[0].state, 'stopped');
});

// The one wait for a stop that ScreenCaptureKit never confirms.
test('a stop whose handler never runs holds its object and resolves after the 30 second limit',
  async () => {
    sim.reset();
    const collected = [];
    const registry = new FinalizationRegistry((held) => collected.push(held));
    const { pending, weak } = await (async () => {
      const capture = new ScreenCapture();
      registry.register(capture, 'capture');
      await capture.start('1', 'screen', 0, 0, 30);
      sim.setStreamBehaviour({ stop: 'never' });
      return { pending: capture.stop(), weak: new WeakRef(capture) };
    })();
    const started = Date.now();
    // The object stays usable while its stop is pending.
    assert.equal(weak.deref().enableAudioCapture(true, 44100, 1), undefined);
    assert.equal(weak.deref().getFrameSinkDiagnostics().accepted, 0);
    await collect();
    assert.deepEqual(collected, [], 'collected while its stop was pending');
    assert.equal(await pending, undefined);
    assert.ok(Date.now() - started >= 29000);
    await collect();
    assert.deepEqual(collected, ['capture'], 'collectable once the stop has settled');
    sim.reset();
  });
