'use strict';
// Shared helpers of the JavaScript suites.
const assert = require('node:assert/strict');
const { after } = require('node:test');
const v8 = require('v8');
const vm = require('vm');
const addons = require('../index.js');

v8.setFlagsFromString('--expose-gc');
const gcFunction = vm.runInNewContext('gc');

// Runs full collections until finalisers and weak callbacks have had their turn.
async function collect(rounds = 4) {
  for (let i = 0; i < rounds; i++) {
    gcFunction();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// A capture's callbacks keep the event loop alive until the capture is collected, and nothing
// collects after a file's last test: what that test held would keep the file's process waiting
// for V8 to collect on its own, which it may never do. Collecting once every test of the file
// has ended lets each suite that loads this module end by itself.
after(() => collect());

// Polls `predicate` until it answers true or `timeoutMs` passes.
async function waitFor(predicate, timeoutMs = 5000, what = 'condition') {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Lets callback calls already queued reach JavaScript.
async function settle(ms = 20) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// Gives every test of a suite a freshly reset simulated machine and checks after it that
// each capture it made has been stopped and every simulated object is back at the baseline.
// Returns the maker of captures that the fixture tracks.
function captureFixture(test) {
  const sim = addons.macosSim;
  let baseline;
  let made = [];
  // An async function's suspended frame keeps what its locals last held, so a hook that stopped
  // the captures itself would still hold the last one while it collects: the stopping is done
  // by this function, which has returned by then, and the captures are collected with their
  // test instead of during the next one.
  async function stopMade() {
    const stopping = made;
    made = [];
    for (const capture of stopping) await capture.stop();
  }
  test.beforeEach(() => {
    sim.reset();
    baseline = sim.liveObjects();
  });
  test.afterEach(async () => {
    await stopMade();
    await collect();
    assert.deepEqual(sim.liveObjects(), baseline);
  });
  return () => {
    const capture = new addons.vistrel.ScreenCapture();
    made.push(capture);
    return capture;
  };
}

module.exports = { addons, captureFixture, collect, settle, waitFor };
