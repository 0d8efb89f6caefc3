'use strict';
// Shared helpers of the JavaScript suites.
const assert = require('node:assert/strict');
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
  test.beforeEach(() => {
    sim.reset();
    baseline = sim.liveObjects();
  });
  test.afterEach(async () => {
    for (const capture of made) await capture.stop();
    made = [];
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
