'use strict';
// The capture's encoder attachment: attaching, detaching, the zero-copy and copy hand-off of
// video frames, and the ring-full count and diagnostic.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, captureFixture, settle, waitFor } = require('./support.js');
const { startDisplay } = require('./support-frames.js');

const { macosSim: sim } = addons;

const INIT_FAILED = 'attachEncoder failed: encoder ring initialise failed';
const NV12 = { format: '420v', width: 1920, height: 1080 };

async function running(capture, captureId = 'cap-enc') {
  const diagnostics = [];
  capture.setEncoderDiagnosticCallback((args) => diagnostics.push(args));
  return { diagnostics, streamId: await startDisplay(capture, captureId) };
}

// Every capture a test makes is stopped afterwards and the simulated objects must then be back
// at the test's baseline.
const newCapture = captureFixture(test);

test('refused attachments leave the current one in place', () => {
  const capture = newCapture();
  capture.attachEncoder(1280, 720);
  const cases = [
    [[0, 720], { code: 'InvalidArg', message: 'ScreenCapture.attachEncoder requires positive dimensions' }],
    [[1280, 0], { code: 'InvalidArg', message: 'ScreenCapture.attachEncoder requires positive dimensions' }],
    [[7681, 1080], { code: 'GenericFailure', message: INIT_FAILED }],
    [[1920, 1081], { code: 'GenericFailure', message: INIT_FAILED }],
  ];
  for (const [args, error] of cases) {
    assert.throws(() => capture.attachEncoder(...args), error, JSON.stringify(args));
    assert.equal(capture.isEncoderAttached(), true, JSON.stringify(args));
  }
  capture.detachEncoder();
});

test('isEncoderAttached follows attach, detach and stop', async () => {
  const capture = newCapture();
  assert.equal(capture.isEncoderAttached(), false);
  capture.detachEncoder();
  capture.attachEncoder(1280, 720, 60);
  assert.equal(capture.isEncoderAttached(), true);
  capture.detachEncoder();
  assert.equal(capture.isEncoderAttached(), false);
  capture.attachEncoder(1280, 720);
  await running(capture);
  assert.equal(capture.isEncoderAttached(), true);
  await capture.stop();
  assert.equal(capture.isEncoderAttached(), false);
  assert.equal(capture.encoderRingFullCount(), 0);
});

test('the seventh queued frame is the first drop, reported once per attachment', async () => {
  const capture = newCapture();
  capture.attachEncoder(1920, 1080);
  const { diagnostics, streamId } = await running(capture);
  assert.equal(await sim.pushVideo(streamId, { ...NV12, count: 6 }), 6);
  assert.equal(capture.encoderRingFullCount(), 0);
  await sim.pushVideo(streamId, NV12);
  assert.equal(capture.encoderRingFullCount(), 1);
  await sim.pushVideo(streamId, { ...NV12, count: 3 });
  assert.equal(capture.encoderRingFullCount(), 4);
  await settle();
  assert.deepEqual(diagnostics, [['encoderRingFull', 'cap-enc']]);

  // A new attachment re-arms the diagnostic and counts from 0.
  capture.attachEncoder(1920, 1080);
  assert.equal(capture.encoderRingFullCount(), 0);
  await sim.pushVideo(streamId, { ...NV12, count: 7 });
  assert.equal(capture.encoderRingFullCount(), 1);
  await waitFor(() => diagnostics.length === 2, 2000, 'second diagnostic');
  assert.deepEqual(diagnostics[1], ['encoderRingFull', 'cap-enc']);

  await capture.stop();
});

test('without a capture id the diagnostic carries an empty text', async () => {
  const capture = newCapture();
  capture.attachEncoder(1920, 1080);
  const { diagnostics, streamId } = await running(capture, null);
  await sim.pushVideo(streamId, { ...NV12, count: 7 });
  await waitFor(() => diagnostics.length === 1, 2000, 'diagnostic');
  assert.deepEqual(diagnostics, [['encoderRingFull', '']]);
  await capture.stop();
});

// The queued surfaces are the stream's own: were the queue as deep as the stream's pool of
// surfaces, the stream would have none left to render into once nothing consumed the queue.
test('a zero-copy attachment with no consumer leaves the stream surfaces to render into', async () => {
  const FRAMES = 180;  // three seconds of the generator
  const capture = newCapture();
  const sink = sim.createFrameSinkHandle({ status: 0 });
  capture.setFrameSinkHandle(sink.handle);
  capture.attachEncoder(1920, 1080);
  const { streamId } = await running(capture);
  sim.startGenerator(streamId, { fps: 60 });
  await waitFor(() => sink.counts().enqueues >= FRAMES, 60000, `${FRAMES} frames at the sink`);
  sim.stopGenerator(streamId);
  // Every frame went to the queue first; all but the six it holds were pushed out again.
  const frames = sink.counts().enqueues;
  assert.equal(capture.encoderRingFullCount(), frames - 6);
  await capture.stop();
});

test('frames that cannot travel without a copy take the copy path and drop nothing', async () => {
  const cases = [
    ['BGRA', { format: 'BGRA', width: 1920, height: 1080 }],
    ['NV12 of another size', { format: '420v', width: 1280, height: 720 }],
    ['NV12 that cannot be locked', { ...NV12, lockFails: true }],
    ['NV12 without IOSurface', { ...NV12, iosurface: false }],
  ];
  const capture = newCapture();
  capture.attachEncoder(1920, 1080);
  const { diagnostics, streamId } = await running(capture);
  for (const [name, opts] of cases) {
    await sim.pushVideo(streamId, { ...opts, count: 10 });
    assert.equal(capture.encoderRingFullCount(), 0, name);
  }
  await settle();
  assert.deepEqual(diagnostics, []);
  await capture.stop();
});
