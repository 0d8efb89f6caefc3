'use strict';
// The JavaScript control panel of the simulated machine (run by CTest).
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const addons = require('../../index.js');

const sim = addons.macosSim;

test('scenario setters check their arguments', () => {
  sim.reset();
  const cases = [
    [() => sim.setContentFetch('sometimes'), /unknown content fetch mode/],
    [() => sim.setNilReturns(['title']), /unknown getter/],
    [() => sim.setOptionalSelectors({ setWidth: false }), /unknown optional selector/],
    [() => sim.setStreamBehaviour({ start: 'later' }), /'succeed', 'fail' or 'never'/],
    [() => sim.setDisplays([{ id: -1, width: 1, height: 1 }]), /displays\[0\]\.id/],
    [() => sim.setWindows([{ id: 1, onScreen: true }]), /windows\[0\]\.frame must be an object/],
    [() => sim.setOsVersion(14, 'two', 0), /minor must be a number/],
  ];
  for (const [call, message] of cases) assert.throws(call, message);
  sim.setDisplays([{ id: 2, width: -5, height: 10, contentRect: null, pointPixelScale: NaN }]);
  sim.setWindows([{ id: 3, title: null, frame: { x: 0, y: 0, width: NaN, height: 1 },
                    onScreen: false, app: { name: '', bundleId: 'b', pid: -1 } }]);
  sim.reset();
});

test('setCompression takes only the codecs the encoder knows', () => {
  sim.reset();
  const unknown = [
    [{ create: { h264: -12908 } }, 'h264'],
    [{ prepare: { avc1: 0, mp4v: -12902 } }, 'mp4v'],
    [{ noSession: ['hvc1', 'hev1'] }, 'hev1'],
  ];
  for (const [scenario, name] of unknown) {
    assert.throws(() => sim.setCompression(scenario),
                  { name: 'RangeError', message: `unknown codec: ${name}` }, JSON.stringify(scenario));
  }
  assert.throws(() => sim.setCompression({ create: { avc1: 'fail' } }), TypeError);
  sim.setCompression({ create: { avc1: -12908 }, prepare: { hvc1: -12902 },
                       noSession: ['avc1', 'hvc1'] });
  sim.reset();
});

test('live objects and class names', () => {
  sim.reset();
  assert.deepEqual(sim.liveObjects(), {});
  assert.equal(sim.liveCount('NSString'), 0);
  assert.equal(sim.registerClass('ControlTestOccupied'), true);
  assert.equal(sim.registerClass('ControlTestOccupied'), false);
  assert.equal(sim.registerClass('SCStream'), false);
  assert.deepEqual(sim.streams(), []);
});

test('failStream rejects for a stream that does not exist', async () => {
  await assert.rejects(sim.failStream(12345, { code: 1, domain: 'd', description: 'x' }),
                       /no live stream with id 12345/);
});

test('a process can run without ScreenCaptureKit', () => {
  const script = `const sim = require(${JSON.stringify(require.resolve('../../index.js'))}).macosSim;
                  process.stdout.write(String(sim.registerClass('SCStream')));`;
  const env = { ...process.env, MACOS_SIM_WITHOUT_SCREENCAPTUREKIT: '1' };
  assert.equal(execFileSync(process.execPath, ['-e', script], { env }).toString(), 'true');
});
