'use strict';
// Shared helpers of the JavaScript suites.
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

module.exports = { addons, collect, waitFor };
