'use strict';
const fs = require('node:fs');
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addons } = require('./support.js');

const sim = addons.macosSim;

// Counted around the first load and call: the addon must not start threads of its own.
const THREADS_LISTED = fs.existsSync('/proc/self/task');
const threadCount = () => (THREADS_LISTED ? fs.readdirSync('/proc/self/task').length : 0);
const threadsBeforeLoad = threadCount();
const { brontal } = addons;
brontal.getBrontalCapability();
const threadsAfterFirstCall = threadCount();

const KEYS = ['available', 'backend', 'compiled', 'runtime', 'codecs', 'zeroCopy', 'nativeInputs'];
const PASSED = 'VideoToolbox can create hardware-accelerated compression sessions for ';
const PROBE_SET = '; supported hardware-codec probe set: h264, h265';
const UNAVAILABLE = 'VideoToolbox hardware encoder sessions unavailable: ';

function offered(codecs) {
  return {
    available: true, backend: 'videotoolbox', compiled: true, runtime: true, codecs,
    zeroCopy: false, nativeInputs: [], detail: PASSED + codecs.join(', ') + PROBE_SET,
  };
}

function refused(h264, h265) {
  return {
    available: false, backend: 'none', compiled: true, runtime: false, codecs: [],
    zeroCopy: false, nativeInputs: [], reason: 'no_supported_codecs',
    detail: `${UNAVAILABLE}h264 ${h264}; h265 ${h265}`,
  };
}

const SCENARIOS = [
  { name: 'both codecs pass', compression: {}, expected: offered(['h264', 'h265']) },
  {
    name: 'only HEVC passes',
    compression: { create: { avc1: -12908 } },
    expected: offered(['h265']),
  },
  {
    name: 'only H.264 passes; the failing codec is not mentioned',
    compression: { prepare: { hvc1: -12902 } },
    expected: offered(['h264']),
  },
  {
    name: 'neither creation succeeds',
    compression: { create: { avc1: -12908, hvc1: -12915 } },
    expected: refused('create status kVTCouldNotFindVideoEncoderErr (-12908)',
      'create status kVTVideoEncoderNotAvailableNowErr (-12915)'),
  },
  {
    name: 'a failed preparation and a status outside the table',
    compression: { prepare: { avc1: -12902 }, create: { hvc1: -50 } },
    expected: refused('created, prepare status kVTParameterErr (-12902)',
      'create status OSStatus (-50)'),
  },
  {
    name: 'an unnamed VideoToolbox status and a success without a session',
    compression: { create: { avc1: -12914 }, noSession: ['hvc1'] },
    expected: refused('create status OSStatus (-12914)', 'create status noErr (0)'),
  },
];

const HARDWARE_REQUESTS = ['avc1', 'hvc1'].map((codec) => ({
  codec, width: 1280, height: 720, requireHardware: true,
}));

// Runs one call and returns its result with the compression requests it made.
function probe(args = [], receiver = brontal) {
  const before = sim.compressionRequests().length;
  const result = Reflect.apply(brontal.getBrontalCapability, receiver, args);
  return { result, requests: sim.compressionRequests().slice(before) };
}

test('exports only getBrontalCapability and starts no thread', () => {
  assert.deepEqual(Object.keys(brontal), ['getBrontalCapability']);
  assert.equal(typeof brontal.getBrontalCapability, 'function');
  assert.equal(threadsAfterFirstCall, threadsBeforeLoad);
});

test('a second environment registers its own function', async () => {
  sim.reset();
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { brontal } = require(${JSON.stringify(require.resolve('../index.js'))});
    parentPort.postMessage(brontal.getBrontalCapability());`;
  const worker = new Worker(source, { eval: true });
  const [fromWorker] = await Promise.all([
    new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(fromWorker, offered(['h264', 'h265']));
  // The worker's environment is gone; this one's function still works.
  assert.deepEqual(brontal.getBrontalCapability(), offered(['h264', 'h265']));
});

for (const { name, compression, expected } of SCENARIOS) {
  test(`capability: ${name}`, () => {
    sim.reset();
    sim.setCompression(compression);
    const baseline = sim.liveObjects();

    const { result, requests } = probe();

    assert.deepEqual(result, expected);
    const keys = [...KEYS, ...('reason' in expected ? ['reason'] : []), 'detail'];
    assert.deepEqual(Object.keys(result), keys);
    for (const [key, descriptor] of Object.entries(Object.getOwnPropertyDescriptors(result))) {
      assert.deepEqual(
        { writable: descriptor.writable, enumerable: descriptor.enumerable,
          configurable: descriptor.configurable },
        { writable: true, enumerable: true, configurable: true }, key);
    }
    assert.deepEqual(requests, HARDWARE_REQUESTS);
    assert.deepEqual(sim.liveObjects(), baseline, 'a session or dictionary outlived the call');
  });
}

test('arguments and the receiver are ignored', () => {
  sim.reset();
  sim.setCompression({ create: { avc1: -12908 } });
  const plain = probe();
  const withArguments = probe([42, 'hevc', { codecs: ['h264'] }], { not: 'the exports' });
  assert.deepEqual(withArguments.result, plain.result);
  assert.deepEqual(withArguments.requests, HARDWARE_REQUESTS);
});

test('every call probes again', () => {
  sim.reset();
  const first = probe();
  sim.setCompression({ create: { avc1: -12908, hvc1: -12915 } });
  const second = probe();
  sim.reset();
  const third = probe();

  assert.deepEqual(first.result, offered(['h264', 'h265']));
  assert.equal(second.result.available, false);
  assert.equal(second.result.reason, 'no_supported_codecs');
  assert.deepEqual(third.result, first.result);
  for (const { requests } of [first, second, third]) {
    assert.deepEqual(requests, HARDWARE_REQUESTS);
  }
});
