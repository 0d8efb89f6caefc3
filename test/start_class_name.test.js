'use strict';
// A process in which the delegate class's name is already taken.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons } = require('./support.js');

const { vistrel, macosSim: sim } = addons;

test('every start faults when the delegate class name is taken', async () => {
  sim.reset();
  sim.registerClass('KestavSCKScreenSource');
  const fault = {
    code: 'GenericFailure',
    message: 'could not create new class "KestavSCKScreenSource", perhaps a class with that ' +
      'name already exists?',
  };
  for (let attempt = 0; attempt < 2; attempt++) {
    await assert.rejects(new vistrel.ScreenCapture().start('1', 'screen', 0, 0, 30), fault);
  }
});
