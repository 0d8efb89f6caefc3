'use strict';
// Video frames on their way from a running stream to the frame sink: usable formats, counts,
// diagnostics, presentation times and the closing state.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, captureFixture, settle } = require('./support.js');
const { startDisplay } = require('./support-frames.js');

const { macosSim: sim } = addons;

const COALESCED = 'macOS CVPixelBuffer frame coalesced by native frame sink';
const REJECTED = 'macOS CVPixelBuffer frame rejected by native frame sink';
const NO_SINK = 'macOS screen frame dropped because no native frame sink is registered';

const ZERO = { accepted: 0, coalesced: 0, rejected: 0, mediaFramesDroppedWithoutSink: 0 };

// A running capture of the default display, its stream id and the lifecycle events it got.
async function running(capture, { captureId = 'cap-video', lifecycle = true } = {}) {
  const events = [];
  if (lifecycle) capture.setLifecycleCallback((event) => events.push(event));
  return { events, streamId: await startDisplay(capture, captureId) };
}

// Every capture a test makes is stopped afterwards and the simulated objects must then be back
// at the test's baseline.
const newCapture = captureFixture(test);

// A new running capture whose frames go to a new frame-sink handle made with `sinkOptions`.
async function runningWithSink(sinkOptions, runOptions) {
  const capture = newCapture();
  const sink = sim.createFrameSinkHandle(sinkOptions);
  capture.setFrameSinkHandle(sink.handle);
  return { capture, sink, ...(await running(capture, runOptions)) };
}

test('only usable formats and sizes reach the sink, and unusable ones are not counted', async () => {
  const cases = [
    { name: '420v of odd height', opts: { format: '420v', width: 1920, height: 1081 }, usable: false },
    { name: '420v of odd width', opts: { format: '420v', width: 1921, height: 1080 }, usable: true },
    { name: '420f', opts: { format: '420f', width: 640, height: 480 }, usable: true },
    { name: 'NV12 with one plane', opts: { format: '420v', width: 640, height: 480, planes: 1 }, usable: false },
    { name: 'BGRA of odd height', opts: { format: 'BGRA', width: 1920, height: 1081 }, usable: true },
    { name: 'l10r', opts: { format: 'l10r', width: 1920, height: 1080 }, usable: false },
    { name: 'not ready', opts: { format: 'BGRA', width: 64, height: 64, ready: false }, usable: false },
    { name: 'no image buffer', opts: { format: 'BGRA', width: 64, height: 64, image: false }, usable: false },
  ];
  const { capture, sink, events, streamId } = await runningWithSink({ status: 1 });
  for (const { name, opts, usable } of cases) {
    const before = sink.counts().enqueues;
    await sim.pushVideo(streamId, opts);
    assert.equal(sink.counts().enqueues - before, usable ? 1 : 0, name);
    if (usable) {
      const { last } = sink.counts();
      assert.deepEqual([last.width, last.height], [opts.width, opts.height], name);
    }
  }
  const usableCount = cases.filter((c) => c.usable).length;
  assert.deepEqual(capture.getFrameSinkDiagnostics(), { ...ZERO, accepted: usableCount });
  await settle();
  assert.deepEqual(events, []);
  await capture.stop();
});

test('frames without any sink are counted and reported once', async () => {
  const capture = newCapture();
  const { events, streamId } = await running(capture);
  await sim.pushVideo(streamId, { format: '420v', width: 1920, height: 1080, count: 100 });
  assert.deepEqual(capture.getFrameSinkDiagnostics(),
    { ...ZERO, mediaFramesDroppedWithoutSink: 100 });
  await settle();
  assert.deepEqual(events, [['diagnostic', NO_SINK]]);
  await capture.stop();

  // The once-flag outlives a restart.
  const again = await running(capture);
  await sim.pushVideo(again.streamId, { format: 'BGRA', width: 64, height: 64 });
  await settle();
  assert.deepEqual(again.events, []);
  assert.equal(capture.getFrameSinkDiagnostics().mediaFramesDroppedWithoutSink, 101);
  await capture.stop();
});

test('a coalescing then rejecting sink is counted per outcome with one diagnostic', async () => {
  const { capture, sink, events, streamId } = await runningWithSink({ status: 2 });
  await sim.pushVideo(streamId, { format: '420v', width: 1280, height: 720, count: 3 });
  sink.setStatus(0);
  await sim.pushVideo(streamId, { format: '420v', width: 1280, height: 720, count: 2 });
  sink.setStatus(1);
  await sim.pushVideo(streamId, { format: 'BGRA', width: 1280, height: 720 });
  assert.deepEqual(capture.getFrameSinkDiagnostics(),
    { accepted: 1, coalesced: 3, rejected: 2, mediaFramesDroppedWithoutSink: 0 });
  await settle();
  assert.deepEqual(events, [['diagnostic', COALESCED]]);
  assert.equal(sink.counts().enqueues, 6);
  await capture.stop();
  // Stop released the one copy the capture retained.
  assert.deepEqual([sink.counts().retains, sink.counts().releases], [1, 1]);
});

test('a handle without an enqueue function rejects every frame and retains nothing', async () => {
  const { capture, events, streamId } = await runningWithSink({ enqueue: false });
  await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64, count: 4 });
  assert.deepEqual(capture.getFrameSinkDiagnostics(), { ...ZERO, rejected: 4 });
  await settle();
  assert.deepEqual(events, [['diagnostic', REJECTED]]);
  // Nothing was retained for a sink: after the stop the fixture finds every pixel buffer gone.
});

test('with a handle set the bus is not consulted, even with a capture id', async () => {
  const { capture, events, streamId } =
    await runningWithSink({ status: 1 }, { captureId: 'cap-with-handle' });
  await sim.pushVideo(streamId, { format: '420v', width: 640, height: 480, count: 2 });
  await settle();
  assert.deepEqual(capture.getFrameSinkDiagnostics(), { ...ZERO, accepted: 2 });
  assert.deepEqual(events, []);
  await capture.stop();
});

test('without a lifecycle callback at the first coalesced frame that diagnostic is never sent', async () => {
  const { capture, sink, streamId } = await runningWithSink({ status: 2 }, { lifecycle: false });
  await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64 });
  const events = [];
  capture.setLifecycleCallback((event) => events.push(event));
  sink.setStatus(0);
  await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64, count: 2 });
  await settle();
  assert.deepEqual(events, []);
  assert.deepEqual(capture.getFrameSinkDiagnostics(), { ...ZERO, coalesced: 1, rejected: 2 });
  await capture.stop();
});

test('buffers of an unknown output type are ignored', async () => {
  const { capture, sink, streamId } = await runningWithSink({ status: 1 });
  await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64, type: 2 });
  assert.equal(sink.counts().enqueues, 0);
  assert.deepEqual(capture.getFrameSinkDiagnostics(), ZERO);
  await capture.stop();
});

test('presentation times reach the sink in whole microseconds, clamped', async () => {
  const MAX = 9223372036854775807n;
  const cases = [
    [{ value: 0, timescale: 0 }, 0n],
    [{ value: 90000, timescale: 90000 }, 1000000n],
    [{ value: 1500, timescale: 1000 }, 1500000n],
    [{ value: 1, timescale: 3 }, 333333n],
    [{ value: -1, timescale: 3 }, 0n],
    [{ value: 5, timescale: -1 }, 0n],
    // value * 1e6 no longer fits 64 bits: the exact quotient is clamped, not wrapped.
    [{ value: MAX, timescale: 1 }, MAX],
    [{ value: 2n ** 62n, timescale: 1 }, MAX],
    [{ value: MAX, timescale: 1000000 }, MAX],
  ];
  const { capture, sink, streamId } = await runningWithSink({ status: 1 });
  for (const [pts, expected] of cases) {
    await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64, pts });
    // ptsUs is a JavaScript number: large values compare at double precision.
    assert.equal(sink.counts().last.ptsUs, Number(expected), `${pts.value}/${pts.timescale}`);
  }
  await capture.stop();
});

test('each handle copy is released once, with its own context', async () => {
  const capture = newCapture();
  const first = sim.createFrameSinkHandle({ status: 1 });
  const second = sim.createFrameSinkHandle({ status: 1 });
  capture.setFrameSinkHandle(first.handle);
  capture.setFrameSinkHandle(second.handle);
  assert.deepEqual(first.counts().releasedContexts, [first.context]);
  const { streamId } = await running(capture);
  await sim.pushVideo(streamId, { format: 'BGRA', width: 64, height: 64 });
  assert.deepEqual([first.counts().enqueues, second.counts().enqueues], [0, 1]);
  await capture.stop();
  for (const sink of [first, second]) {
    const { retains, releases, releasedContexts } = sink.counts();
    assert.deepEqual([retains, releases, releasedContexts], [1, 1, [sink.context]]);
  }
});

test('handles replaced while frames flow are each released once', async () => {
  const capture = newCapture();
  const sinks = [];
  const install = () => {
    const sink = sim.createFrameSinkHandle({ status: 1 });
    sinks.push(sink);
    capture.setFrameSinkHandle(sink.handle);
  };
  install();
  const { streamId } = await running(capture);
  sim.startGenerator(streamId, { fps: 120 });
  for (let i = 0; i < 40; i++) {
    await new Promise((resolve) => setTimeout(resolve, 2));
    install();
  }
  sim.stopGenerator(streamId);
  await capture.stop();
  const enqueued = sinks.reduce((sum, sink) => sum + sink.counts().enqueues, 0);
  assert.ok(enqueued > 0);
  assert.equal(capture.getFrameSinkDiagnostics().accepted, enqueued);
  for (const sink of sinks) {
    const { retains, releases, releasedContexts } = sink.counts();
    assert.deepEqual([retains, releases, releasedContexts], [1, 1, [sink.context]]);
  }
});
