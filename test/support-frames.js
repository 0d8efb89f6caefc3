'use strict';
// Helpers shared by the frame suites (video, audio, encoder hand-off).
const assert = require('node:assert/strict');
const { addons } = require('./support.js');

// Starts `capture` on the default display (1920 x 1080 at 30 fps) and answers the id of the
// stream it runs, which frames are pushed to.
async function startDisplay(capture, captureId) {
  await capture.start('1', 'screen', 1920, 1080, 30, captureId);
  const streams = addons.macosSim.streams();
  const stream = streams[streams.length - 1];
  assert.equal(stream.state, 'running');
  return stream.id;
}

module.exports = { startDisplay };
