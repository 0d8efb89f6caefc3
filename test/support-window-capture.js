'use strict';
// A process whose first act is a window capture: `node support-window-capture.js`. Nothing runs
// before the start that a real process would have to do first, so it has made no CoreGraphics
// display call. It starts the capture, hands three frames to a frame sink and stops. Exit code 0
// and one line "ok" on success.
const assert = require('node:assert/strict');
const addons = require('../index.js');

const WINDOW_ID = 7;
const FRAME = { format: '420v', width: 640, height: 480, count: 3 };

async function main() {
  const { vistrel, macosSim: sim } = addons;
  sim.setWindows([{ id: WINDOW_ID, title: 'Doc', frame: { x: 0, y: 0, width: 640, height: 480 },
    onScreen: true }]);
  const capture = new vistrel.ScreenCapture();
  const sink = sim.createFrameSinkHandle();
  capture.setFrameSinkHandle(sink.handle);

  const result = await capture.start(String(WINDOW_ID), 'window', 0, 0, 30);
  assert.deepEqual([result.width, result.height], [640, 480]);
  const [stream] = sim.streams();
  assert.deepEqual(stream.source, { kind: 'window', id: WINDOW_ID });
  assert.equal(await sim.pushVideo(stream.id, FRAME), FRAME.count);
  assert.equal(sink.counts().enqueues, FRAME.count);
  assert.equal(capture.getFrameSinkDiagnostics().accepted, FRAME.count);
  await capture.stop();
  assert.equal(sim.streams()[0].state, 'stopped');
  console.log('ok');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
