'use strict';
// Starting a capture: the output size, the stream's configuration and every refusal.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, collect, waitFor } = require('./support.js');
const { startDisplay } = require('./support-frames.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

const NV12_VIDEO_RANGE = 0x34323076;
const NV12_FULL_RANGE = 0x34323066;
const SOURCE_RECT_DIAGNOSTIC =
  'captureRect requested but this ScreenCaptureKit runtime lacks setSourceRect';

function config(stream) {
  return Object.fromEntries(stream.config);
}

// Starts, returns the result and the stream's record, then stops.
async function startOnce(args, setup = () => {}) {
  sim.reset();
  setup();
  const capture = new ScreenCapture();
  try {
    const result = await capture.start(...args);
    return { result, stream: sim.streams().at(-1) };
  } finally {
    await capture.stop();
  }
}

// After a refused start: the capture starts and stops, and every object is back to `baseline`.
async function startsAgainLeavingNothing(capture, baseline) {
  await capture.start('1', 'screen', 0, 0, 30);
  await capture.stop();
  await collect();
  assert.deepEqual(sim.liveObjects(), baseline);
}

test('output size, frame rate and pixel format', async (t) => {
  const display = (width, height, contentRect, pointPixelScale) =>
    () => sim.setDisplays([{ id: 1, width, height, contentRect, pointPixelScale }]);
  const withoutContentRect = () => sim.setOptionalSelectors({ contentRect: false });
  const cases = [
    ['the display at its content size', ['1', 'screen', 0, 0, 30], () => {}, [1920, 1080, 30]],
    ['content rectangle times scale; the request plays no part',
      ['1', 'screen', 640, 480, 60], display(1440, 900, { x: 0, y: 0, width: 1440, height: 900 }, 2),
      [2880, 1800, 60]],
    ['scale 1 where pointPixelScale is missing',
      ['1', 'screen', 0, 0, 30], () => {
        display(1440, 900, { x: 0, y: 0, width: 1440, height: 900 }, 2)();
        sim.setOptionalSelectors({ pointPixelScale: false });
      }, [1440, 900, 30]],
    ['capped at 3840 x 2160', ['1', 'screen', 0, 0, 30],
      display(2560, 1440, { x: 0, y: 0, width: 2560, height: 1440 }, 2), [3840, 2160, 30]],
    ['requested size without contentRect', ['1', 'screen', 1280, 720, 30], withoutContentRect,
      [1280, 720, 30]],
    ['one requested side keeps the display size', ['1', 'screen', 1280, 0, 30],
      withoutContentRect, [1280, 1080, 30]],
    ['odd display size made even', ['1', 'screen', 0, 0, 30], () => {
      display(1365, 767, null, null)();
      withoutContentRect();
    }, [1364, 766, 30]],
    ['capture rectangle at scale 2', ['1', 'screen', 0, 0, 30, null,
      { captureRect: { x: 10, y: 10, width: 100.5, height: 50.25 } }],
    display(1920, 1080, { x: 0, y: 0, width: 1920, height: 1080 }, 2), [200, 100, 30]],
    ['largest output size', ['1', 'screen', 0, 0, 30, null, { maxOutputWidth: 1281 }], () => {},
      [1280, 720, 30]],
    ['0 fps gives 30', ['1', 'screen', 0, 0, 0], () => {}, [1920, 1080, 30]],
    ['1000 fps gives 240', ['1', 'screen', 0, 0, 1000], () => {}, [1920, 1080, 240]],
    ['full range is still nv12', ['1', 'screen', 0, 0, 30, null, { colorRange: 'full' }],
      () => {}, [1920, 1080, 30]],
    ['window frame size, truncated', ['7', 'window', 0, 0, 30], () => {
      sim.setWindows([
        { id: 7, title: 'w', frame: { x: 5, y: 5, width: 801.7, height: 601 }, onScreen: true }]);
      withoutContentRect();
    }, [800, 600, 30]],
  ];
  for (const [what, args, setup, [width, height, frameRate]] of cases) {
    await t.test(what, async () => {
      const { result } = await startOnce(args, setup);
      assert.deepEqual(Object.entries(result),
        Object.entries({ width, height, frameRate, pixelFormat: 'nv12' }));
    });
  }
});

test('the macOS version alone decides whether the content rectangle sets the size', async () => {
  const cases = [[[13, 5, 0], [1280, 720]], [[14, 5, 0], [2880, 1800]]];
  for (const [version, size] of cases) {
    const { result } = await startOnce(['1', 'screen', 1280, 720, 30], () => {
      sim.setDisplays([{ id: 1, width: 1440, height: 900,
        contentRect: { x: 0, y: 0, width: 1440, height: 900 }, pointPixelScale: 2 }]);
      sim.setOsVersion(...version);
    });
    assert.deepEqual([result.width, result.height], size, version.join('.'));
  }
});

test('the stream is configured in order and nothing is left behind', async () => {
  sim.reset();
  const baseline = sim.liveObjects();
  const capture = new ScreenCapture();
  await capture.start('1', 'screen', 0, 0, 30);
  const [stream] = sim.streams();
  assert.deepEqual(stream.source, { kind: 'display', id: 1 });
  assert.deepEqual(stream.config, [
    ['setWidth:', 1920],
    ['setHeight:', 1080],
    ['setScalesToFit:', true],
    ['setShowsCursor:', false],
    ['setQueueDepth:', 8],
    ['setPixelFormat:', NV12_VIDEO_RANGE],
    ['setMinimumFrameInterval:', { value: 9, timescale: 300, flags: 1, epoch: 0 }],
    ['setColorSpaceName:', 'kCGColorSpaceSRGB'],
    ['setCaptureDynamicRange:', 0],
    ['setCapturesAudio:', false],
    ['setStreamName:', 'Kestav ScreenCapture (screen:1)'],
  ]);
  assert.deepEqual(stream.outputs, [0]);
  assert.deepEqual(stream.queue,
    { label: 'com.kestav.capture.scstream.screen-1', qos: 0x21, relativePriority: 0 });
  assert.equal(stream.state, 'running');
  assert.equal(sim.liveCount('KestavSCKScreenSource'), 1);
  await capture.stop();
  assert.equal(sim.streams()[0].state, 'stopped');
  await collect();
  assert.deepEqual(sim.liveObjects(), baseline);
});

test('audio, cursor, frame-rate limit and source rectangle reach the configuration', async () => {
  const { stream } = await startOnce(
    ['+5', 'screen', 0, 0, 1000, 'cap', {
      showCursorClicks: true, colorRange: 'full', colorSpace: 'rec709',
      captureRect: { x: 0, y: 20, width: 640, height: 360 },
    }],
    () => sim.setDisplays([{ id: 5, width: 1920, height: 1080 }]));
  const audio = await startOnce(['1', 'screen', 0, 0, 60], () => {});
  assert.deepEqual(stream.source, { kind: 'display', id: 5 });
  const values = config(stream);
  assert.equal(values['setShowsCursor:'], true);
  assert.deepEqual(values['setSourceRect:'], { x: 0, y: 20, width: 640, height: 360 });
  assert.equal(values['setPixelFormat:'], NV12_FULL_RANGE);
  assert.equal(values['setColorSpaceName:'], 'kCGColorSpaceSRGB');
  assert.deepEqual(values['setMinimumFrameInterval:'], { value: 9, timescale: 1200, flags: 1, epoch: 0 });
  assert.equal(values['setStreamName:'], 'Kestav ScreenCapture (screen:5)');
  assert.equal(audio.stream.config.find(([s]) => s === 'setSampleRate:'), undefined);

  sim.reset();
  const capture = new ScreenCapture();
  capture.enableAudioCapture(true, 44100, 1);
  await capture.start('1', 'screen', 0, 0, 60);
  const [withAudio] = sim.streams();
  assert.deepEqual(withAudio.config.slice(9, 13), [
    ['setCapturesAudio:', true],
    ['setSampleRate:', 44100],
    ['setChannelCount:', 1],
    ['setExcludesCurrentProcessAudio:', true],
  ]);
  assert.deepEqual(withAudio.outputs, [0, 1]);
  await capture.stop();
});

test('a capture rectangle without setSourceRect: sends the diagnostic and starts the whole source',
  async () => {
    sim.reset();
    sim.setOptionalSelectors({ 'setSourceRect:': false });
    const events = [];
    const capture = new ScreenCapture();
    capture.setLifecycleCallback((event) => events.push(event));
    const result = await capture.start('1', 'screen', 0, 0, 30, null,
      { captureRect: { x: 0, y: 0, width: 640, height: 480 } });
    assert.equal(result.width, 640);
    assert.equal(result.height, 480);
    assert.equal(config(sim.streams()[0])['setSourceRect:'], undefined);
    await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(events, [['diagnostic', SOURCE_RECT_DIAGNOSTIC]]);
    await capture.stop();
  });

test('options that cannot be read are thrown by the call itself', () => {
  sim.reset();
  const capture = new ScreenCapture();
  const cases = [
    [{ showCursorClicks: null }, 'BooleanExpected', / on ScreenCaptureStartOptions\.showCursorClicks$/],
    [{ showCursorClicks: 1, colorRange: 5 }, 'BooleanExpected', / on ScreenCaptureStartOptions\.showCursorClicks$/],
    [{ captureRect: { y: 0, width: 1, height: 1 } }, 'InvalidArg',
      /^Missing field `x` on ScreenCaptureStartOptions\.captureRect$/],
    [{ captureRect: { x: 0, y: 'a', width: 1, height: 1 } }, 'NumberExpected',
      / on ScreenCaptureRect\.y on ScreenCaptureStartOptions\.captureRect$/],
    [{ colorSpace: 3 }, 'StringExpected', / on ScreenCaptureStartOptions\.colorSpace$/],
    [{ maxOutputHeight: 'big' }, 'NumberExpected', / on ScreenCaptureStartOptions\.maxOutputHeight$/],
  ];
  for (const [options, code, message] of cases) {
    assert.throws(() => capture.start('1', 'screen', 0, 0, 30, null, options), { code, message });
  }
  assert.equal(sim.streams().length, 0);
});

test('refusals, in the order of the steps', async (t) => {
  const u32 = 'ScreenCapture.start sourceId must be a u32 string';
  const positive = 'ScreenCapture.start sourceId must be > 0';
  const rect = (r) => ({ captureRect: r });
  const cases = [
    ['rectangle origin', ['1', 'screen', 0, 0, 30, null, rect({ x: NaN, y: 0, width: 1, height: 1 })],
      'InvalidArg', 'ScreenCapture.start captureRect origin must be finite'],
    ['rectangle size', ['1', 'screen', 0, 0, 30, null, rect({ x: 0, y: 0, width: Infinity, height: 1 })],
      'InvalidArg', 'ScreenCapture.start captureRect size must be finite'],
    ['rectangle bounds', ['1', 'screen', 0, 0, 30, null, rect({ x: 0, y: 0, width: 0, height: 1 })],
      'InvalidArg', 'ScreenCapture.start captureRect requires non-negative x/y and positive width/height'],
    ['rectangle too wide', ['1', 'screen', 0, 0, 30, null, rect({ x: 0, y: 0, width: 4294967296, height: 1 })],
      'InvalidArg', 'ScreenCapture.start captureRect width/height exceed u32'],
    ['rectangle before colour range', ['1', 'screen', 0, 0, 30, null,
      { captureRect: { x: -1, y: 0, width: 1, height: 1 }, colorRange: 'Full' }],
    'InvalidArg', 'ScreenCapture.start captureRect requires non-negative x/y and positive width/height'],
    ['colour range before colour space', ['1', 'screen', 0, 0, 30, null,
      { colorRange: ' full', colorSpace: 'p3' }],
    'InvalidArg', "ScreenCapture.start colorRange must be 'limited' or 'full'"],
    ['colour space', ['1', 'screen', 0, 0, 30, null, { colorSpace: 'SRGB' }],
      'InvalidArg', "ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"],
    ...[' 1', '1 ', '-1', '1.0', '0x1', '', '+', '4294967296', '1a'].map((id) =>
      [`source id ${JSON.stringify(id)}`, [id, 'screen', 0, 0, 30], 'InvalidArg', u32]),
    ...['0', '+0', '000'].map((id) =>
      [`source id ${id}`, [id, 'screen', 0, 0, 30], 'InvalidArg', positive]),
    ['kind display, after the content', ['1', 'display', 0, 0, 30],
      'InvalidArg', 'Unknown sourceKind: display'],
    ['no such display', ['2', 'screen', 0, 0, 30],
      'GenericFailure', 'No SCDisplay matches requested sourceId'],
    ['no such window', ['1', 'window', 0, 0, 30],
      'GenericFailure', 'No SCWindow matches requested sourceId'],
  ];
  for (const [what, args, code, message] of cases) {
    await t.test(what, async () => {
      sim.reset();
      const capture = new ScreenCapture();
      await assert.rejects(capture.start(...args), { code, message });
      assert.equal(sim.streams().length, 0);
    });
  }

  for (const [nil, kind, message] of [
    ['displays', 'screen', 'SCShareableContent displays returned nil'],
    ['arrayElement', 'screen', 'NSArray objectAtIndex: returned nil'],
    ['windows', 'window', 'SCShareableContent windows returned nil'],
  ]) {
    await t.test(`a nil ${nil} faults the body`, async () => {
      sim.reset();
      sim.setNilReturns([nil]);
      await assert.rejects(new ScreenCapture().start('1', kind, 0, 0, 30),
        { code: 'GenericFailure', message });
    });
  }

  await t.test('without permission the content fetch fails before the kind is read', async () => {
    sim.reset();
    sim.setScreenPermission(false);
    await assert.rejects(new ScreenCapture().start('1', 'display', 0, 0, 30),
      { code: 'GenericFailure', message: 'Failed to fetch SCShareableContent' });
  });

  await t.test('the OS gate', async () => {
    sim.reset();
    sim.setOsVersion(12, 2, 1);
    await assert.rejects(new ScreenCapture().start('1', 'screen', 0, 0, 30), {
      code: 'GenericFailure',
      message: 'vistrel requires macOS 12.3+ (ScreenCaptureKit). This Mac is running macOS ' +
        '12.2.1. Native cursor-hidden screen capture unavailable; fall back to getDisplayMedia.',
    });
  });

  await t.test('an off-screen window can be started', async () => {
    sim.reset();
    sim.setWindows([{ id: 9, frame: { x: 0, y: 0, width: 300, height: 200 }, onScreen: false }]);
    const capture = new ScreenCapture();
    const result = await capture.start('9', 'window', 0, 0, 30);
    assert.equal(result.width, 300);
    assert.deepEqual(sim.streams()[0].source, { kind: 'window', id: 9 });
    await capture.stop();
  });
});

test('outputs that cannot be added leave nothing recorded', async () => {
  for (const [type, audio, message] of [[0, false, 'Failed to add screen stream output'],
    [1, true, 'Failed to add audio stream output']]) {
    sim.reset();
    const baseline = sim.liveObjects();
    sim.setStreamBehaviour({ refuseOutputs: [type] });
    const capture = new ScreenCapture();
    capture.enableAudioCapture(audio, 48000, 2);
    await assert.rejects(capture.start('1', 'screen', 0, 0, 30), { code: 'GenericFailure', message });
    sim.setStreamBehaviour({ refuseOutputs: [] });
    await startsAgainLeavingNothing(capture, baseline);
  }
});

test('a running capture refuses to start again until stop, also after a stream error', async () => {
  sim.reset();
  const capture = new ScreenCapture();
  await capture.start('1', 'screen', 0, 0, 30);
  const refused = { code: 'GenericFailure', message: 'ScreenCapture is already running' };
  await assert.rejects(capture.start('1', 'screen', 0, 0, 30), refused);
  await sim.failStream(sim.streams()[0].id, { code: -3801, domain: 'SCStreamErrorDomain', description: 'gone' });
  await assert.rejects(capture.start('1', 'screen', 0, 0, 30), refused);
  await capture.stop();
  await capture.start('1', 'screen', 0, 0, 30);
  assert.equal(sim.streams().length, 2);
  await capture.stop();
});

test('a refused start leaves the running capture its id', async () => {
  sim.reset();
  const capture = new ScreenCapture();
  const ringFull = [];
  const poolExhausted = [];
  const held = [];
  capture.setEncoderDiagnosticCallback((args) => ringFull.push(args));
  capture.setAudioDiagnosticCallback((args) => poolExhausted.push(args));
  // Every audio Buffer is kept, so once the pool's 16 slots are held each further audio buffer
  // is dropped with a diagnostic.
  capture.setAudioFrameCallback((args) => held.push(args));
  capture.enableAudioCapture(true, 48000, 2);
  const streamId = await startDisplay(capture, 'first');
  await sim.pushAudio(streamId, { frames: 64, count: 16 });
  await waitFor(() => held.length === 16, 2000, 'audio frames');

  const running = 'ScreenCapture is already running';
  const cases = [
    [['1', 'screen', 0, 0, 30], running],
    [['1', 'screen', 0, 0, 30, 'second'], running],
    [['99', 'screen', 0, 0, 30, 'second'], running],
    [['x', 'screen', 0, 0, 30, 'second'], 'ScreenCapture.start sourceId must be a u32 string'],
    [['0', 'screen', 0, 0, 30], 'ScreenCapture.start sourceId must be > 0'],
  ];
  for (const [i, [args, message]] of cases.entries()) {
    const what = JSON.stringify(args);
    await assert.rejects(capture.start(...args), { code: message === running ? 'GenericFailure'
      : 'InvalidArg', message }, what);
    // A new attachment re-arms its diagnostic: the seventh queued frame is its first drop.
    capture.attachEncoder(1920, 1080);
    await sim.pushVideo(streamId, { format: '420v', width: 1920, height: 1080, count: 7 });
    await sim.pushAudio(streamId, { frames: 64 });
    await waitFor(() => ringFull.length === i + 1 && poolExhausted.length === i + 1, 2000, what);
    assert.deepEqual(ringFull[i], ['encoderRingFull', 'first'], what);
    assert.deepEqual(poolExhausted[i], ['audioPoolExhausted', 'first', 48000, 64], what);
  }
  await capture.stop();
  held.length = 0;
});

test('two overlapping starts leave exactly one stream', async () => {
  sim.reset();
  const capture = new ScreenCapture();
  const outcomes = await Promise.allSettled([
    capture.start('1', 'screen', 0, 0, 30), capture.start('1', 'screen', 0, 0, 30)]);
  assert.deepEqual(outcomes.map((o) => o.status).sort(), ['fulfilled', 'rejected']);
  assert.equal(outcomes.find((o) => o.status === 'rejected').reason.message,
    'ScreenCapture is already running');
  assert.equal(sim.streams().length, 1);
  await capture.stop();
  assert.equal(sim.streams()[0].state, 'stopped');
});

test('two captures share one delegate class with a delegate each', async () => {
  sim.reset();
  const first = new ScreenCapture();
  const second = new ScreenCapture();
  await first.start('1', 'screen', 0, 0, 30);
  await second.start('1', 'screen', 0, 0, 30);
  assert.equal(sim.liveCount('KestavSCKScreenSource'), 2);
  await first.stop();
  await second.stop();
  await collect();
  assert.equal(sim.liveCount('KestavSCKScreenSource'), 0);
});

test('a start that fails leaves the capture free to start again', async () => {
  sim.reset();
  const baseline = sim.liveObjects();
  sim.setStreamBehaviour({ start: 'fail' });
  const capture = new ScreenCapture();
  await assert.rejects(capture.start('1', 'screen', 0, 0, 30),
    { code: 'GenericFailure', message: 'SCStream startCapture failed' });
  sim.setStreamBehaviour({ start: 'succeed' });
  await startsAgainLeavingNothing(capture, baseline);
});

test('a start whose handler never runs is refused after the 30 second limit and its stream is '
  + 'asked to stop', async () => {
  sim.reset();
  const baseline = sim.liveObjects();
  sim.setStreamBehaviour({ start: 'never' });
  const capture = new ScreenCapture();
  const started = Date.now();
  await assert.rejects(capture.start('1', 'screen', 0, 0, 30),
    { code: 'GenericFailure', message: 'SCStream startCapture failed' });
  assert.ok(Date.now() - started >= 29000);
  // Abandoned, but not left to start later with nobody owning it.
  const [abandoned] = sim.streams();
  assert.equal(abandoned.stopRequests, 1);
  await waitFor(() => sim.streams()[0].state === 'stopped', 5000, 'the abandoned stream to stop');
  sim.setStreamBehaviour({ start: 'succeed' });
  await capture.start('1', 'screen', 0, 0, 30);
  await capture.stop();
  sim.reset();
  await collect();
  assert.deepEqual(sim.liveObjects(), baseline);
});
