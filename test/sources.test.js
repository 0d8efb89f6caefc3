'use strict';
// listSources: which displays and windows are offered, how they are named and sized.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, waitFor } = require('./support.js');

const { vistrel, macosSim: sim } = addons;

const frame = (width, height) => ({ x: 10, y: 20, width, height });
const app = (name, bundleId, pid) => ({ name, bundleId, pid });

// Lists with the scenario set by `setup`, and checks nothing was left alive.
async function listWith(setup) {
  sim.reset();
  setup();
  const baseline = sim.liveObjects();
  const sources = await vistrel.listSources('ignored');
  // ScreenCaptureKit lets go of its handler (and what it delivered) on its own thread.
  const same = () => JSON.stringify(sim.liveObjects()) === JSON.stringify(baseline);
  await waitFor(same, 2000, 'live objects back to their baseline').catch(() => {});
  assert.deepEqual(sim.liveObjects(), baseline, 'live objects after listing');
  return sources;
}

test('displays come first, named by position, sized as reported', async () => {
  const sources = await listWith(() => {
    sim.setDisplays([
      { id: 7, width: 2560, height: 1440 },
      { id: 3, width: -1, height: 0 },
    ]);
    sim.setWindows([{ id: 5, title: 'Notes', frame: frame(800, 600), onScreen: true }]);
  });
  assert.deepEqual(sources, [
    { kind: 'screen', id: '7', name: 'Display 1', width: 2560, height: 1440 },
    { kind: 'screen', id: '3', name: 'Display 2', width: 0, height: 0 },
    { kind: 'window', id: '5', name: 'Notes', width: 800, height: 600 },
  ]);
  assert.deepEqual(Object.keys(sources[0]), ['kind', 'id', 'name', 'width', 'height']);
});

test('windows are named from title and owning application', async () => {
  const cases = [
    // title, app, expected extra keys
    ['T', app('A', 'com.a', 12), { name: 'A — T', appName: 'A', bundleId: 'com.a', targetPid: 12 }],
    ['T', null, { name: 'T' }],
    [null, app('A', 'com.a', 12), { name: 'A', appName: 'A', bundleId: 'com.a', targetPid: 12 }],
    ['', app('A', 'com.a', 12), { name: 'A', appName: 'A', bundleId: 'com.a', targetPid: 12 }],
    [null, app('', '', 12), { name: '', appName: '', bundleId: '', targetPid: 12 }],
    ['T', app('', 'com.e', 0), { name: ' — T', appName: '', bundleId: 'com.e' }],
    [null, app('A', 'com.a', -4), { name: 'A', appName: 'A', bundleId: 'com.a' }],
    [null, null, { name: 'Window 42' }],
    ['', null, { name: 'Window 42' }],
  ];
  for (const [title, owner, expected] of cases) {
    const sources = await listWith(() => {
      sim.setDisplays([]);
      sim.setWindows([{ id: 42, title, app: owner, frame: frame(100, 50), onScreen: true }]);
    });
    const label = JSON.stringify([title, owner]);
    assert.deepEqual(sources, [{ kind: 'window', id: '42', width: 100, height: 50, ...expected }],
      label);
    // Required keys first, the optional ones after.
    assert.deepEqual(Object.keys(sources[0]),
      ['kind', 'id', 'name', 'width', 'height',
        ...['appName', 'bundleId', 'targetPid'].filter((k) => k in expected)], label);
  }
});

test('window sizes are truncated and saturated', async () => {
  const cases = [
    [1919.6, 1919], [-5.0, 0], [NaN, 0], [5.0e9, 4294967295], [0.4, 0], [4294967295.0, 4294967295],
  ];
  const sources = await listWith(() => {
    sim.setDisplays([]);
    sim.setWindows(cases.map(([w], i) =>
      ({ id: i + 1, title: 'w', frame: frame(w, 10.9), onScreen: true })));
  });
  assert.deepEqual(sources.map((s) => [s.width, s.height]),
    cases.map(([, expected]) => [expected, 10]));
});

test('windows off screen are left out; desktop and own windows are listed', async () => {
  const sources = await listWith(() => {
    sim.setDisplays([]);
    sim.setWindows([
      { id: 1, title: 'hidden', frame: frame(1, 1), onScreen: false },
      { id: 2, title: 'Desktop', frame: frame(1, 1), onScreen: true, app: app('Finder', 'com.apple.finder', 1) },
      { id: 3, title: 'mine', frame: frame(1, 1), onScreen: true, app: app('node', 'org.nodejs', process.pid) },
    ]);
  });
  assert.deepEqual(sources.map((s) => s.id), ['2', '3']);
});

test('a fetch that fails or delivers nothing resolves []', async () => {
  for (const mode of ['error', 'empty', 'errorWithContent']) {
    const sources = await listWith(() => sim.setContentFetch(mode));
    assert.deepEqual(sources, [], mode);
  }
  assert.deepEqual(await listWith(() => { sim.setDisplays([]); sim.setWindows([]); }), []);
});

test('a nil where an object is required rejects with the fixed text', async () => {
  const cases = [
    ['displays', 'SCShareableContent displays returned nil'],
    ['windows', 'SCShareableContent windows returned nil'],
    ['arrayElement', 'NSArray objectAtIndex: returned nil'],
    ['applicationName', 'SCRunningApplication applicationName returned nil'],
    ['bundleIdentifier', 'SCRunningApplication bundleIdentifier returned nil'],
  ];
  for (const [nil, message] of cases) {
    sim.reset();
    sim.setWindows([{ id: 9, title: 't', frame: frame(1, 1), onScreen: true, app: app('A', 'b', 1) }]);
    sim.setNilReturns([nil]);
    await assert.rejects(vistrel.listSources(), { code: 'GenericFailure', message }, nil);
  }
  sim.reset();
});

test('a fetch that never completes resolves [] after the 30 second limit', async () => {
  sim.reset();
  sim.setContentFetch('never');
  const started = Date.now();
  assert.deepEqual(await vistrel.listSources(), []);
  assert.ok(Date.now() - started >= 29000);
  sim.reset();
});
