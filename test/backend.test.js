'use strict';
// getBackendInfo and getBackendAvailability on the simulated machine.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { addons } = require('./support.js');

const { vistrel, macosSim: sim } = addons;

const supportedReason = (v) =>
  `vistrel supported on macOS ${v} (ScreenCaptureKit, requires macOS 12.3+).`;
const unsupportedReason = (v) =>
  'vistrel requires macOS 12.3+ (ScreenCaptureKit). This Mac is running macOS ' +
  `${v}. Native cursor-hidden screen capture unavailable; fall back to getDisplayMedia.`;

test('getBackendInfo reports the version gate with six keys in order', () => {
  const cases = [
    // [major, minor, patch], detected text, supported
    [[14, 2, 1], '14.2.1', true],
    [[12, 3, 0], '12.3', true],
    [[12, 3, 1], '12.3.1', true],
    [[13, 0, 0], '13.0', true],
    [[12, 4, 0], '12.4', true],
    [[12, 2, 9], '12.2.9', false],
    [[11, 7, 10], '11.7.10', false],
  ];
  for (const [version, text, supported] of cases) {
    sim.reset();
    sim.setOsVersion(...version);
    const info = vistrel.getBackendInfo('ignored', 42);
    assert.deepEqual(Object.keys(info),
      ['backend', 'supported', 'reason', 'minMacosVersion', 'sckAvailable',
        'detectedMacosVersion'], text);
    assert.deepEqual(info, {
      backend: 'vistrel',
      supported,
      reason: supported ? supportedReason(text) : unsupportedReason(text),
      minMacosVersion: '12.3',
      sckAvailable: supported,
      detectedMacosVersion: text,
    }, text);
  }
});

test('getBackendAvailability reports the class, the version sentence and the permission',
  async () => {
    // CoreGraphics can be asked from 11.0 on; 10.15 has a permission it cannot read (the
    // simulated preflight ends the process when called before 11.0), and before 10.15 there
    // is no permission to withhold.
    const cases = [
      // [major, minor, patch], held → screenPermission, not held → screenPermission
      [[10, 14, 6], 'granted', 'granted'],
      [[10, 15, 7], 'denied', 'denied'],
      [[11, 0, 0], 'granted', 'denied'],
      [[11, 7, 10], 'granted', 'denied'],
      [[15, 2, 0], 'granted', 'denied'],
    ];
    for (const [version, whenHeld, whenNotHeld] of cases) {
      for (const held of [true, false]) {
        const sentence = `Version ${version.join('.')} (Build X)`;
        sim.reset();
        sim.setOsVersion(...version, sentence);
        sim.setScreenPermission(held);
        const availability = await vistrel.getBackendAvailability({ ignored: true });
        const what = `${sentence}, permission ${held ? 'held' : 'not held'}`;
        assert.deepEqual(Object.keys(availability), ['sck', 'screenPermission'], what);
        assert.deepEqual(Object.keys(availability.sck), ['supported', 'macosVersion'], what);
        // The class look-up does not depend on the version.
        assert.deepEqual(availability, {
          sck: { supported: true, macosVersion: sentence },
          screenPermission: held ? whenHeld : whenNotHeld,
        }, what);
      }
    }
  });

test('without the ScreenCaptureKit classes availability says unsupported', () => {
  const script = `
    const { vistrel, macosSim } = require(${JSON.stringify(require.resolve('../index.js'))});
    macosSim.setScreenPermission(false);
    (async () => {
      const a = await vistrel.getBackendAvailability();
      const sources = await vistrel.listSources();
      const start = await new vistrel.ScreenCapture().start('1', 'screen', 0, 0, 0)
        .catch((error) => error.message);
      const info = vistrel.getBackendInfo().sckAvailable;
      process.stdout.write(JSON.stringify({ a, info, sources, start }));
    })();`;
  // Nothing can be fetched, and nothing waits for a handler that cannot run: the child ends
  // well before the 30-second limit of a fetch.
  const child = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, MACOS_SIM_WITHOUT_SCREENCAPTUREKIT: '1' },
    encoding: 'utf8',
    timeout: 20000,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    a: {
      sck: { supported: false, macosVersion: 'Version 14.2.1 (Build 23C71)' },
      screenPermission: 'denied',
    },
    // The version gate alone decides sckAvailable.
    info: true,
    sources: [],
    start: 'Failed to fetch SCShareableContent',
  });
});

test('a nil process information object on the JavaScript thread ends the process', () => {
  const script = `
    const { vistrel, macosSim } = require(${JSON.stringify(require.resolve('../index.js'))});
    macosSim.setNilReturns(['processInfo']);
    vistrel.getBackendInfo();
    process.stdout.write('survived');`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(child.signal, 'SIGABRT');
  assert.equal(child.stdout, '');
  assert.match(child.stderr, /NSProcessInfo processInfo returned nil/);
});

test('a nil version sentence rejects the availability promise with the fixed text', async () => {
  sim.reset();
  sim.setNilReturns(['operatingSystemVersionString']);
  await assert.rejects(vistrel.getBackendAvailability(), {
    code: 'GenericFailure',
    message: 'NSProcessInfo operatingSystemVersionString returned nil',
  });
  sim.reset();
  assert.equal((await vistrel.getBackendAvailability()).screenPermission, 'granted');
});
