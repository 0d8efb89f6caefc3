'use strict';
// Audio frames from a running stream to the audio-frame callback: layout, rate and channels,
// the Buffer over a pool slot, pool exhaustion and every way a slot comes back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, captureFixture, collect, settle, waitFor } = require('./support.js');
const { startDisplay } = require('./support-frames.js');

const { macosSim: sim } = addons;

const FLOAT = 0x1;
const SIGNED = 0x4;
const NON_INTERLEAVED = 0x20;
const POOL = 16;

function bytes(length, seed) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = (seed + i * 7) & 0xff;
  return out;
}

// A running capture with audio at the given configured rate and channels. `frames` collects
// the audio-frame callback's arrays, `diagnostics` the audio-diagnostic callback's.
async function runningWithAudio({ rate = 48000, channels = 2, captureId = 'cap-audio',
  frameCallback = true, capture = newCapture() } = {}) {
  const frames = [];
  const diagnostics = [];
  capture.enableAudioCapture(true, rate, channels);
  if (frameCallback) capture.setAudioFrameCallback((args) => frames.push(args));
  capture.setAudioDiagnosticCallback((args) => diagnostics.push(args));
  return { capture, frames, diagnostics, streamId: await startDisplay(capture, captureId) };
}

async function pushAndWait(streamId, frames, opts, expected) {
  const before = frames.length;
  await sim.pushAudio(streamId, opts);
  await waitFor(() => frames.length >= before + expected, 2000, 'audio frames');
  return frames.slice(before);
}

// Every capture a test makes is stopped afterwards and the simulated objects must then be back
// at the test's baseline.
const newCapture = captureFixture(test);

test('sample layouts give their format numbers', async () => {
  const cases = [
    [{ flags: FLOAT | NON_INTERLEAVED, bitsPerChannel: 32 }, 0],
    [{ flags: FLOAT, bitsPerChannel: 32 }, 1],
    [{ flags: SIGNED, bitsPerChannel: 16 }, 2],
    [{ flags: SIGNED | NON_INTERLEAVED, bitsPerChannel: 16 }, 3],
    [{ flags: SIGNED, bitsPerChannel: 24 }, 3],
    [{ flags: FLOAT, bitsPerChannel: 64 }, 3],
  ];
  const { capture, frames, streamId } = await runningWithAudio();
  for (const [opts, format] of cases) {
    const [args] = await pushAndWait(streamId, frames, { frames: 256, ...opts }, 1);
    assert.equal(args[4], format, JSON.stringify(opts));
    assert.deepEqual(args.slice(0, 3), [48000, 2, 256]);
  }
  await capture.stop();
});

test('rates and channel counts that say nothing fall back to the configured values', async () => {
  const buffers = [bytes(64, 1)];
  const cases = [
    [{ sampleRate: 48000.5, channels: 2 }, [48000, 2]],
    [{ sampleRate: 0, channels: 2 }, [44100, 2]],
    [{ sampleRate: NaN, channels: 2 }, [44100, 2]],
    [{ sampleRate: 96000, channels: 0 }, [96000, 1]],
  ];
  const { capture, frames, streamId } = await runningWithAudio({ rate: 44100, channels: 1 });
  for (const [opts, expected] of cases) {
    const [args] = await pushAndWait(streamId, frames,
      { frames: 8, flags: FLOAT, buffers, ...opts }, 1);
    assert.deepEqual(args.slice(0, 2), expected, JSON.stringify(opts));
  }
  // Not linear PCM, or no description at all: format 3 at the configured values, bytes as given.
  for (const opts of [{ formatId: 0x61616320 }, { description: false }]) {
    const [args] = await pushAndWait(streamId, frames, { frames: 8, buffers, ...opts }, 1);
    assert.deepEqual(args.slice(0, 5), [44100, 1, 8, args[3], 3]);
    assert.deepEqual(new Uint8Array(args[5]), buffers[0]);
  }
  await capture.stop();
});

test('a planar stereo frame arrives in one Buffer, first channel first', async () => {
  const left = bytes(4096, 3);
  const right = bytes(4096, 200);
  const { capture, frames, diagnostics, streamId } = await runningWithAudio();
  // 2^53 + 1 microseconds: the nearest number, 2^53.
  const [args] = await pushAndWait(streamId, frames,
    { frames: 1024, buffers: [left, right], pts: { value: 2n ** 53n + 1n, timescale: 1000000 } }, 1);
  assert.deepEqual(args.slice(0, 5), [48000, 2, 1024, 2 ** 53, 0]);
  assert.ok(Buffer.isBuffer(args[5]));
  assert.equal(args[5].length, 8192);
  assert.deepEqual(new Uint8Array(args[5].subarray(0, 4096)), left);
  assert.deepEqual(new Uint8Array(args[5].subarray(4096)), right);

  // 1025 frames (8200 bytes) do not fit a slot: dropped without a word.
  await sim.pushAudio(streamId, { frames: 1025 });
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(frames.length, 1);
  assert.deepEqual(diagnostics, []);
  await capture.stop();
});

test('an exhausted pool reports every refused buffer and recovers once Buffers are collected',
  async () => {
    const { capture, frames, diagnostics, streamId } = await runningWithAudio();
    await pushAndWait(streamId, frames, { frames: 512, count: POOL }, POOL);
    await sim.pushAudio(streamId, { frames: 480, count: 2 });
    await waitFor(() => diagnostics.length === 2, 2000, 'pool diagnostics');
    assert.deepEqual(diagnostics, [
      ['audioPoolExhausted', 'cap-audio', 48000, 480],
      ['audioPoolExhausted', 'cap-audio', 48000, 480],
    ]);
    assert.equal(frames.length, POOL);
    frames.length = 0;
    await collect();
    await pushAndWait(streamId, frames, { frames: 512, count: POOL }, POOL);
    assert.equal(diagnostics.length, 2);
    await capture.stop();
  });

test('without a capture id the pool diagnostic carries an empty text', async () => {
  const { capture, frames, diagnostics, streamId } = await runningWithAudio({ captureId: null });
  await pushAndWait(streamId, frames, { frames: 64, count: POOL }, POOL);
  await sim.pushAudio(streamId, { frames: 64 });
  await waitFor(() => diagnostics.length === 1, 2000, 'pool diagnostic');
  assert.deepEqual(diagnostics, [['audioPoolExhausted', '', 48000, 64]]);
  await capture.stop();
});

test('empty frames and frames without a callback give their slot back at once', async () => {
  const { capture, frames, diagnostics, streamId } =
    await runningWithAudio({ frameCallback: false });
  await sim.pushAudio(streamId, { frames: 64, count: POOL + 4 });
  capture.setAudioFrameCallback((args) => frames.push(args));
  // Buffers whose sizes are all 0: an empty Buffer each, and the slot is free again.
  const empty = [new Uint8Array(0), new Uint8Array(0)];
  const held = await pushAndWait(streamId, frames, { frames: 64, buffers: empty, count: POOL },
    POOL);
  assert.ok(held.every((args) => args[5].length === 0));
  // Every slot is still free: 16 full frames fit while all the arrays above are held.
  await pushAndWait(streamId, frames, { frames: 64, count: POOL }, POOL);
  assert.deepEqual(diagnostics, []);
  await capture.stop();
});

test('failed and oversized audio buffers leave no sample or block buffer behind', async () => {
  const { capture, frames, diagnostics, streamId } = await runningWithAudio();
  await sim.pushAudio(streamId, { frames: 1025 });
  await sim.pushAudio(streamId, { frames: 64, listStatus: -12731 });
  await sim.pushAudio(streamId, { frames: 64, numberBuffers: 9 });
  await sim.pushAudio(streamId, { frames: 64, ready: false });
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual([frames, diagnostics], [[], []]);
  // Every slot came back: a whole pool's worth still fits.
  await pushAndWait(streamId, frames, { frames: 64, count: POOL }, POOL);
  await capture.stop();
});

test('audio asked for before macOS 13: the caller is told and the video runs alone', async () => {
  const told = ['diagnostic',
    'audio capture requested but this ScreenCaptureKit runtime lacks capturesAudio'];
  const cases = [
    [[12, 3, 0], false],
    [[12, 6, 0], false],
    [[13, 0, 0], true],
    [[14, 5, 0], true],
  ];
  for (const [version, audio] of cases) {
    const what = version.join('.');
    sim.setOsVersion(...version);
    const capture = newCapture();
    const sink = sim.createFrameSinkHandle({ status: 1 });
    capture.setFrameSinkHandle(sink.handle);
    const events = [];
    capture.setLifecycleCallback((event) => events.push(event));
    const { frames, streamId } = await runningWithAudio({ capture });
    assert.deepEqual(sim.streams().at(-1).outputs, audio ? [0, 1] : [0], what);

    await sim.pushVideo(streamId, { format: '420v', width: 1920, height: 1080, count: 2 });
    assert.equal(sink.counts().enqueues, 2, what);
    if (audio) {
      await pushAndWait(streamId, frames, { frames: 256 }, 1);
    } else {
      await assert.rejects(sim.pushAudio(streamId, { frames: 256 }), /has no output of type 1/);
    }
    await settle();
    assert.equal(frames.length, audio ? 1 : 0, what);
    assert.deepEqual(events, audio ? [] : [told], what);
    await capture.stop();
  }
});
