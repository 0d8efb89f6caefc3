'use strict';
// Capture settings: audio settings, the frame-sink handle and the four callback setters.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addons, collect } = require('./support.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

// What a call threw, without keeping the error (its stack would keep the capture alive).
function thrown(call) {
  try {
    call();
  } catch (error) {
    return { code: error.code, message: error.message };
  }
  return null;
}

const RATE_ERROR = 'ScreenCapture.enableAudioCapture sampleRateHz out of [8000..=192000]';
const CHANNEL_ERROR = 'ScreenCapture.enableAudioCapture channels out of [1..=8]';

test('enableAudioCapture checks the rate, then the channels, also when disabling', () => {
  const capture = new ScreenCapture();
  const cases = [
    [[false, 7999, 2], RATE_ERROR],
    [[true, 192001, 2], RATE_ERROR],
    [[false, 8000, 9], CHANNEL_ERROR],
    [[true, 48000, 0], CHANNEL_ERROR],
    [[false, 7999, 9], RATE_ERROR],
    [[true, 192000, 8], null],
    [[true, 8000, 1], null],
    [[false, 44100, 2, 'extra'], null],
  ];
  for (const [args, message] of cases) {
    if (message === null) {
      assert.equal(capture.enableAudioCapture(...args), undefined, JSON.stringify(args));
    } else {
      assert.throws(() => capture.enableAudioCapture(...args),
        { code: 'InvalidArg', message }, JSON.stringify(args));
    }
  }
});

test('setFrameSinkHandle refuses what is not a sound handle and keeps the one it has',
  async () => {
    sim.reset();
    const capture = new ScreenCapture();
    const good = sim.createFrameSinkHandle();
    capture.setFrameSinkHandle(good.handle);
    assert.deepEqual([good.counts().retains, good.counts().releases], [1, 0]);

    const expects = 'ScreenCapture.setFrameSinkHandle expects a native external frame sink handle';
    const invalid = 'ScreenCapture.setFrameSinkHandle received an invalid native frame sink handle';
    const refused = [
      [42, expects], [{}, expects], [undefined, expects], [() => {}, expects],
      [sim.createFrameSinkHandle({ magic: 0x12345678 }), invalid],
      [sim.createFrameSinkHandle({ abiVersion: 1 }), invalid],
      [sim.createFrameSinkHandle({ nullContext: true }), invalid],
      [sim.createFrameSinkHandle({ nullRetain: true }), invalid],
      [sim.createFrameSinkHandle({ nullRelease: true }), invalid],
    ];
    for (const [value, message] of refused) {
      const handle = value && value.handle !== undefined ? value.handle : value;
      assert.throws(() => capture.setFrameSinkHandle(handle), { code: 'InvalidArg', message });
      if (value && value.counts) assert.equal(value.counts().retains, 0, message);
    }
    assert.throws(() => capture.setFrameSinkHandle(), { code: 'InvalidArg', message: expects });
    assert.equal(good.counts().releases, 0, 'the first handle is still set');

    // Replacing releases the previous copy once; stop releases the current one.
    const second = sim.createFrameSinkHandle();
    capture.setFrameSinkHandle(second.handle);
    assert.deepEqual([good.counts().retains, good.counts().releases], [1, 1]);
    assert.deepEqual(good.counts().releasedContexts, [good.context]);
    await capture.stop();
    assert.deepEqual([second.counts().retains, second.counts().releases], [1, 1]);
    await capture.stop();
    assert.equal(second.counts().releases, 1);
  });

test('a handle still set when the object is collected is released once', async () => {
  sim.reset();
  const sink = sim.createFrameSinkHandle();
  (() => { new ScreenCapture().setFrameSinkHandle(sink.handle); })();
  await collect();
  assert.deepEqual([sink.counts().retains, sink.counts().releases], [1, 1]);
});

// Callbacks are made outside the scopes that refer to their capture: a closure that shares a
// scope with the capture would keep it alive through the callback's thread-safe function.
const noop = () => {};

test('a callback setter given a non-function throws', async () => {
  const setters = ['setLifecycleCallback', 'setAudioFrameCallback',
    'setAudioDiagnosticCallback', 'setEncoderDiagnosticCallback'];
  (() => {
    const capture = new ScreenCapture();
    for (const setter of setters) {
      assert.equal(capture[setter](noop), undefined, setter);
      for (const value of [undefined, null, 42, 'f', {}]) {
        assert.equal(thrown(() => capture[setter](value))?.code, 'InvalidArg',
          `${setter}(${String(value)})`);
      }
      assert.equal(thrown(() => capture[setter]())?.code, 'InvalidArg', setter);
    }
  })();
  // Collecting the capture releases its callbacks, so they no longer hold the event loop.
  await collect();
});

test('the lifecycle callback survives a refused replacement and gets one array of two strings',
  async () => {
    sim.reset();
    const calls = [];
    function first(...args) { calls.push({ first: true, args }); }
    function second(...args) { calls.push({ self: this, args }); }
    await (async () => {
      const capture = new ScreenCapture();
      capture.setLifecycleCallback(first);
      capture.setLifecycleCallback(second);
      assert.equal(thrown(() => capture.setLifecycleCallback(42))?.code, 'InvalidArg');
      await capture.start('1', 'screen', 0, 0, 30);
      const [stream] = sim.streams();
      await sim.failStream(stream.id,
        { code: -3817, domain: 'SCStreamErrorDomain', description: 'user stop' });
      await new Promise((resolve) => setTimeout(resolve, 50));
      await capture.stop();
    })();
    assert.deepEqual(calls, [{ self: undefined, args: [['closed-clean', 'user stop']] }]);
    await collect();
  });

// The child's own handler sees what the callback threw; the capture goes on and stops cleanly.
test('an exception thrown by a callback reaches the host as an uncaught exception', () => {
  const script = `
    const { vistrel, macosSim } = require(${JSON.stringify(require.resolve('../index.js'))});
    const seen = [];
    process.on('uncaughtException', (error) => seen.push(error.message));
    (async () => {
      const capture = new vistrel.ScreenCapture();
      capture.setLifecycleCallback(([kind]) => { throw new Error('thrown on ' + kind); });
      await capture.start('1', 'screen', 0, 0, 30);
      const [stream] = macosSim.streams();
      await macosSim.failStream(stream.id, { code: 1, domain: 'd', description: 'gone' });
      await new Promise((resolve) => setTimeout(resolve, 100));
      await capture.stop();
      process.stdout.write(JSON.stringify(seen));
      // The installed callback keeps the event loop alive.
      process.exit(0);
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), ['thrown on error', 'thrown on closed']);
});
