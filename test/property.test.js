'use strict';
// Every entry point of both addons called with random values in every argument (and as `this`):
// each call returns, throws, or settles its promise, and every error it reports is an Error
// whose code is a status name. The process must survive all of it, leaking nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fc = require('fast-check');
const { addons, collect } = require('./support.js');

const { vistrel, brontal, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

const STATUS_NAMES = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);
const SEED = Number(process.env.PROPERTY_SEED) || undefined;

// What a getter of our own throws; a pending exception reaches the caller unchanged.
class GetterError extends Error {}

function hostile() {
  return new Proxy({}, {
    get(_, key) {
      if (key === Symbol.toPrimitive || key === 'toJSON') return undefined;
      throw new GetterError(`getter of ${String(key)}`);
    },
  });
}

// Frame-sink handles, sound or not, as the other native module could make them.
const handleArb = fc.record({
  status: fc.integer({ min: -2, max: 3 }),
  enqueue: fc.boolean(),
  magic: fc.option(fc.constantFrom(0x46585348, 0, 0x12345678), { nil: undefined }),
  abiVersion: fc.option(fc.constantFrom(2, 1, 3), { nil: undefined }),
  nullContext: fc.boolean(),
  nullRetain: fc.boolean(),
  nullRelease: fc.boolean(),
}, { requiredKeys: [] }).map((options) => ({ external: true, options }));

const numberArb = fc.oneof(
  fc.integer({ min: 0, max: 4096 }),
  fc.constantFrom(0, 1, 2, 3, 30, 240, 241, 7680, 7681, 4320, 4321, 8000, 192000, 4294967295,
    4294967296, -1, -0, 0.5, 1e300, NaN, Infinity, -Infinity, Number.MAX_SAFE_INTEGER),
  fc.double(),
);
const textArb = fc.oneof(
  fc.constantFrom('1', '+1', '01', ' 1', '1 ', '0', '+', '', '-1', '4294967295', '4294967296',
    '0x1', 'screen', 'window', 'display', 'Screen', 'limited', 'full', 'srgb', 'rec709', '\u2003'),
  fc.string(),
  fc.string({ unit: 'grapheme' }),
);
// Anything JavaScript can pass; `thisValues` and handles are made on use (see realise).
const valueArb = fc.oneof(
  { weight: 3, arbitrary: numberArb },
  { weight: 3, arbitrary: textArb },
  fc.boolean(),
  fc.constantFrom(undefined, null),
  fc.bigInt(),
  fc.constantFrom('function', 'symbol', 'hostile', 'buffer', 'capture', 'date')
    .map((kind) => ({ made: kind })),
  { weight: 2, arbitrary: handleArb },
  fc.anything({ maxDepth: 2 }),
);

// Mostly of the key's own type, so that calls get past the readers into the start body.
const typed = (arbitrary) => fc.oneof({ weight: 8, arbitrary }, valueArb);
const rectKeys = {
  x: typed(numberArb),
  y: typed(numberArb),
  width: typed(numberArb),
  height: typed(numberArb),
};
const rectArb = fc.oneof({ weight: 4, arbitrary: fc.record(rectKeys) },
  fc.record(rectKeys, { requiredKeys: [] }));
const soundRectArb = fc.record({
  x: fc.integer({ min: 0, max: 3000 }),
  y: fc.integer({ min: 0, max: 3000 }),
  width: fc.double({ min: 0.5, max: 5000, noNaN: true }),
  height: fc.double({ min: 0.5, max: 5000, noNaN: true }),
});
// Each key is often left out, so that the checks behind a bad key are reached too.
const sometimes = (arbitrary) => fc.oneof({ weight: 5, arbitrary: fc.constant(undefined) },
  { weight: 5, arbitrary }, valueArb);
const optionsArb = fc.oneof(
  { weight: 2, arbitrary: fc.constantFrom(undefined, null, {}) },
  {
    weight: 6,
    arbitrary: fc.record({
      showCursorClicks: sometimes(fc.boolean()),
      captureRect: sometimes(fc.oneof({ weight: 2, arbitrary: soundRectArb }, rectArb)),
      colorRange: sometimes(fc.constantFrom('limited', 'full', 'full', 'Full', ' full')),
      colorSpace: sometimes(fc.constantFrom('srgb', 'rec709', 'rec709', 'p3')),
      maxOutputWidth: sometimes(numberArb),
      maxOutputHeight: sometimes(numberArb),
    }),
  },
  valueArb,
);

// Turns the descriptions above into the values themselves.
function realise(value, made) {
  if (value === null || typeof value !== 'object') return value;
  if (value.external === true && value.options) {
    const handle = sim.createFrameSinkHandle(value.options);
    made.handles.push(handle);
    return handle.handle;
  }
  switch (value.made) {
    case 'function': return () => {};
    case 'symbol': return Symbol('property');
    case 'hostile': return hostile();
    case 'buffer': return Buffer.alloc(4);
    case 'date': return new Date(0);
    case 'capture': {
      const capture = new ScreenCapture();
      made.captures.push(capture);
      return capture;
    }
    default: break;
  }
  if (Array.isArray(value)) return value.map((v) => realise(v, made));
  const out = {};
  for (const [key, v] of Object.entries(value)) out[key] = realise(v, made);
  return out;
}

// Checks one error reported by a call; answers nothing, so no error (and its stack) is kept.
function checkError(error, what) {
  if (error instanceof GetterError) return;
  // A Node-API call that the host answered with a pending exception (reading a key of null,
  // say) leaves the host's own exception to be thrown, and it carries no status.
  if (error instanceof TypeError && error.code === undefined) return;
  assert.ok(error instanceof Error, `${what}: threw a non-Error ${String(error)}`);
  assert.ok(STATUS_NAMES.has(error.code), `${what}: code ${String(error.code)} (${error.message})`);
}

// Calls `fn` and waits for its promise, if any; answers the settled value or undefined.
async function call(what, fn) {
  let result;
  try {
    result = fn();
  } catch (error) {
    checkError(error, `${what} threw`);
    return { threw: true };
  }
  if (!(result instanceof Promise)) return { value: result };
  try {
    return { value: await result, settled: true };
  } catch (error) {
    checkError(error, `${what} rejected`);
    return { rejected: true };
  }
}

// Mostly a machine on which captures can start, so that the start body runs to its end.
const mostly = (usual, ...others) => fc.oneof({ weight: 4 * others.length, arbitrary: fc.constant(usual) },
  fc.constantFrom(...others));
const scenarioArb = fc.record({
  os: mostly([14, 2, 1], [12, 3, 0], [12, 2, 9], [10, 15, 7]),
  permission: mostly(true, false),
  fetch: mostly('deliver', 'error', 'empty', 'errorWithContent'),
  start: mostly('succeed', 'fail'),
  stop: fc.constantFrom('succeed', 'fail'),
  refuseOutputs: fc.oneof({ weight: 3, arbitrary: fc.constant([]) }, fc.subarray([0, 1])),
  optional: fc.dictionary(fc.constantFrom('setSourceRect:', 'setStreamName:', 'setScalesToFit:',
    'setColorSpaceName:', 'setCaptureDynamicRange:', 'setCapturesAudio:', 'setSampleRate:',
    'setChannelCount:', 'setExcludesCurrentProcessAudio:', 'contentRect', 'pointPixelScale'),
  fc.boolean()),
  windows: mostly(true, false),
});

function applyScenario(scenario) {
  sim.reset();
  sim.setOsVersion(...scenario.os);
  sim.setScreenPermission(scenario.permission);
  sim.setContentFetch(scenario.fetch);
  sim.setStreamBehaviour({ start: scenario.start, stop: scenario.stop,
    refuseOutputs: scenario.refuseOutputs });
  sim.setOptionalSelectors(scenario.optional);
  if (scenario.windows) {
    sim.setWindows([{ id: 7, title: 'w', frame: { x: 0, y: 0, width: 801, height: 601 },
      onScreen: true, app: { name: 'a', bundleId: 'b', pid: 1 } }]);
  }
}

const METHODS = Object.getOwnPropertyNames(ScreenCapture.prototype)
  .filter((name) => name !== 'constructor');
const thisArb = fc.oneof(
  { weight: 6, arbitrary: fc.constant({ made: 'own' }) },
  valueArb,
  fc.constant({ made: 'prototype' }),
);

async function finish(made) {
  for (const capture of made.captures) await capture.stop().catch(() => {});
  made.captures.length = 0;
}

// fast-check's own report names the counterexample; the failure itself goes with it.
async function assertProperty(property, options) {
  const outcome = await fc.check(property, { seed: SEED, ...options });
  if (outcome.failed) {
    const error = outcome.errorInstance;
    assert.fail(`${error?.stack ?? error}\ncounterexample: ${fc.stringify(outcome.counterexample)}`
      + `\nseed ${outcome.seed}, path ${outcome.counterexamplePath}`);
  }
}

function checkHandles(handles) {
  for (const handle of handles) {
    const { retains, releases } = handle.counts();
    assert.equal(retains, releases, 'every retained frame-sink handle is released');
  }
}

test('exported functions take any arguments', async () => {
  await assertProperty(fc.asyncProperty(scenarioArb, fc.array(valueArb, { maxLength: 8 }),
    async (scenario, args) => {
      applyScenario(scenario);
      const made = { captures: [], handles: [] };
      const values = realise(args, made);
      const listed = await call('listSources', () => vistrel.listSources(...values));
      assert.ok(listed.settled && Array.isArray(listed.value), 'listSources resolves with a list');
      const info = await call('getBackendInfo', () => vistrel.getBackendInfo(...values));
      assert.ok(info.value && typeof info.value === 'object', 'getBackendInfo answers a record');
      const availability = await call('getBackendAvailability',
        () => vistrel.getBackendAvailability(...values));
      assert.ok(availability.settled, 'getBackendAvailability resolves');
      const capability = await call('getBrontalCapability',
        () => brontal.getBrontalCapability(...values));
      assert.ok(capability.value && typeof capability.value === 'object',
        'getBrontalCapability answers a record');
      await finish(made);
      checkHandles(made.handles);
    }), { numRuns: 100 });
});

test('ScreenCapture methods take any receiver and any arguments', async () => {
  const callArb = fc.record({
    method: fc.constantFrom(...METHODS),
    receiver: thisArb,
    args: fc.array(valueArb, { maxLength: 8 }),
  });
  await assertProperty(fc.asyncProperty(scenarioArb, fc.array(valueArb, { maxLength: 2 }),
    fc.array(callArb, { minLength: 1, maxLength: 12 }), async (scenario, ctorArgs, calls) => {
      applyScenario(scenario);
      const made = { captures: [], handles: [] };
      const own = new ScreenCapture(...realise(ctorArgs, made));
      made.captures.push(own);
      for (const { method, receiver, args } of calls) {
        let self = own;
        if (receiver?.made === 'prototype') self = ScreenCapture.prototype;
        else if (receiver?.made !== 'own') self = realise(receiver, made);
        const values = realise(args, made);
        // Large encoder attachments are sound but slow; they are exercised elsewhere.
        const [width, height] = values.map((v) => (typeof v === 'number' ? v : 0));
        if (method === 'attachEncoder' && width * height > 4096 * 2160) {
          continue;
        }
        await call(method, () => ScreenCapture.prototype[method].call(self, ...values));
      }
      await finish(made);
      checkHandles(made.handles);
    }), { numRuns: 200 });
});

test('start takes any source, size, capture id and options', async () => {
  const sourceArb = fc.oneof({ weight: 6, arbitrary: fc.constantFrom('1', '+1', '001', '7', '2') },
    textArb, valueArb);
  const kindArb = fc.oneof({ weight: 6, arbitrary: fc.constantFrom('screen', 'window') },
    textArb, valueArb);
  const outcomes = { threw: 0, rejected: 0, resolved: 0 };
  await assertProperty(fc.asyncProperty(scenarioArb,
    fc.tuple(sourceArb, kindArb, typed(numberArb), typed(numberArb), typed(numberArb),
      typed(textArb), optionsArb),
    fc.boolean(), async (scenario, args, audio) => {
      applyScenario(scenario);
      const made = { captures: [], handles: [] };
      const capture = new ScreenCapture();
      made.captures.push(capture);
      capture.enableAudioCapture(audio, 48000, 2);
      const started = await call('start', () => capture.start(...realise(args, made)));
      outcomes[started.threw ? 'threw' : started.rejected ? 'rejected' : 'resolved']++;
      if (started.settled) {
        const { width, height, frameRate, pixelFormat } = started.value;
        assert.deepEqual(Object.keys(started.value), ['width', 'height', 'frameRate', 'pixelFormat']);
        assert.ok(width >= 2 && width % 2 === 0 && height >= 2 && height % 2 === 0,
          `output ${width} x ${height}`);
        assert.ok(frameRate >= 1 && frameRate <= 240, `frame rate ${frameRate}`);
        assert.equal(pixelFormat, 'nv12');
      }
      await finish(made);
      assert.deepEqual(sim.streams().filter((s) => s.alive && s.state === 'running'), []);
    }), { numRuns: 400 });
  console.log(`start: ${outcomes.threw} threw, ${outcomes.rejected} rejected, `
    + `${outcomes.resolved} resolved`);
});

test('nothing is left behind', async () => {
  sim.reset();
  await new Promise((resolve) => setTimeout(resolve, 50));
  await collect();
  const live = sim.liveObjects();
  assert.deepEqual(live, {});
});
