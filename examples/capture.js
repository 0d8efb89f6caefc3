'use strict';
// A capture as an application runs it, on the simulated macOS: list what can be captured,
// capture the main display with system audio into a native frame sink for a few seconds,
// stop, and check that nothing was left behind.
const fs = require('fs');
const path = require('path');
const addons = require('..');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A Retina display: ScreenCaptureKit measures it in points, its pixels are twice as many.
const DISPLAY = {
  id: 1, width: 1440, height: 900,
  contentRect: { x: 0, y: 0, width: 1440, height: 900 }, pointPixelScale: 2,
};
const ASKED = { width: 1280, height: 720 };
// The largest output when the start options name none.
const MAX_OUTPUT = { width: 3840, height: 2160 };

// Why the output size is what it is. Where ScreenCaptureKit offers a filter's content rectangle,
// the stream is sized by it, in pixels, and the requested size is not used.
function sizeReason(got) {
  if (got.width === ASKED.width && got.height === ASKED.height) return 'as asked';
  const { width, height } = DISPLAY.contentRect;
  return `display ${DISPLAY.id}'s content rectangle is ${width} × ${height} points at ` +
    `${DISPLAY.pointPixelScale} pixels per point; the output follows it, made even and within ` +
    `${MAX_OUTPUT.width} × ${MAX_OUTPUT.height}`;
}

async function main() {
  // Only a build on the simulated macOS has its control addon next to the product's addons;
  // the macOS build has none, and this example needs it to set up the machine.
  const controlAddon = path.join(addons.buildDir, 'macos_sim.node');
  if (!fs.existsSync(controlAddon)) {
    console.error(`This example runs on the simulated macOS only: there is no ${controlAddon}.`);
    process.exitCode = 1;
    return;
  }
  const { vistrel, brontal, macosSim: sim } = addons;
  console.log(`On the simulated macOS (${path.relative(process.cwd(), controlAddon)} is loaded): ` +
    'the displays, windows, frames and audio below are its scenario, not this machine\'s.');

  sim.reset();
  sim.setDisplays([DISPLAY]);
  sim.setWindows([
    { id: 101, title: 'Quarterly report', frame: { x: 40, y: 60, width: 1280, height: 800 },
      onScreen: true, app: { name: 'Pages', bundleId: 'com.example.pages', pid: 4242 } },
    { id: 102, title: 'Inbox', frame: { x: 300, y: 120, width: 960, height: 700.5 },
      onScreen: true, app: { name: 'Mail', bundleId: 'com.example.mail', pid: 4243 } },
  ]);
  const baseline = sim.liveObjects();

  console.log('Backend:', vistrel.getBackendInfo());
  console.log('Availability:', await vistrel.getBackendAvailability());
  console.log('Encoders:', brontal.getBrontalCapability());
  console.table(await vistrel.listSources());

  const sink = sim.createFrameSinkHandle({ status: 1 });
  let audioFrames = 0;
  let capture = new vistrel.ScreenCapture();
  capture.setLifecycleCallback(([kind, message]) => console.log(`lifecycle: ${kind} ${message}`));
  capture.setAudioFrameCallback(([, , frames]) => { audioFrames += frames; });
  capture.enableAudioCapture(true, 48000, 2);
  capture.setFrameSinkHandle(sink.handle);

  const started = await capture.start(String(DISPLAY.id), 'screen', ASKED.width, ASKED.height, 30,
    'example-capture');
  console.log(`Started: ${started.width} × ${started.height} (asked for ${ASKED.width} × ` +
    `${ASKED.height}: ${sizeReason(started)}), ${started.frameRate} fps, ${started.pixelFormat}`);
  const stream = sim.streams().at(-1);
  sim.startGenerator(stream.id, { audio: true });
  // Each audio Buffer lies over one of the capture's sixteen pool slots and gives it back
  // when collected; this quiet process allocates too little to collect on its own.
  const collector = setInterval(() => global.gc(), 50);
  for (let second = 1; second <= 3; second++) {
    await sleep(1000);
    const { accepted } = capture.getFrameSinkDiagnostics();
    console.log(`${second} s: ${accepted} frames accepted, ${audioFrames} audio frames received`);
  }
  clearInterval(collector);
  sim.stopGenerator(stream.id);
  await capture.stop();
  console.log('Frame sink:', sink.counts().retains, 'retain,', sink.counts().releases, 'release');

  // The capture's callbacks keep the event loop alive until it is collected: without its last
  // reference dropped (and, in a process this quiet, a collection) this script would not end.
  capture = null;
  for (let i = 0; i < 5; i++) {
    global.gc();
    await sleep(20);
  }
  const now = sim.liveObjects();
  const leaked = Object.keys({ ...baseline, ...now })
    .filter((name) => (now[name] ?? 0) !== (baseline[name] ?? 0))
    .map((name) => `${name} ${baseline[name] ?? 0} -> ${now[name] ?? 0}`);
  console.log(leaked.length === 0 ? 'Nothing leaked.' : `Leaked: ${leaked.join(', ')}`);
  process.exitCode = leaked.length === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
