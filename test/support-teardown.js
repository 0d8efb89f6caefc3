'use strict';
// A process for one worker-teardown case of teardown.test.js: `node support-teardown.js <case>`.
// The main thread loads the addons first (so the task runtime belongs to it, not to the worker),
// runs the case's captures in a worker, terminates the worker at the case's moment, then waits out
// the 30 second limits and checks what is left. Exit code 0 and one line "ok" on success.
const assert = require('node:assert/strict');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const addons = require('../index.js');

const LIMIT_MS = 30000;

// What the worker does before it reports 'ready'; it is terminated right after.
const WORKER_STEPS = {
  // A start that waits for a start handler that never runs.
  async startHandlerNeverRuns(vistrel, sim) {
    sim.setStreamBehaviour({ start: 'never' });
    new vistrel.ScreenCapture().start('1', 'screen', 0, 0, 30).catch(() => {});
    while (!sim.streams().some((stream) => stream.state === 'starting')) await pause(5);
  },
  // A start that waits for shareable content that never comes.
  async contentNeverComes(vistrel, sim) {
    sim.setContentFetch('never');
    new vistrel.ScreenCapture().start('1', 'screen', 0, 0, 30).catch(() => {});
    await pause(200);
  },
  // A stop queued behind the runtime's only worker, which another start keeps busy.
  async stopQueuedBehindBusyRuntime(vistrel, sim) {
    const running = new vistrel.ScreenCapture();
    await running.start('1', 'screen', 0, 0, 30);
    sim.setContentFetch('never');
    new vistrel.ScreenCapture().start('1', 'screen', 0, 0, 30).catch(() => {});
    running.stop().catch(() => {});
    await pause(200);
  },
};

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function runWorker() {
  const { vistrel, macosSim: sim } = addons;
  await WORKER_STEPS[workerData](vistrel, sim);
  parentPort.postMessage('ready');
  // Stays busy until terminated: the environment goes away with its calls still pending.
  setInterval(() => {}, 1000);
}

async function runMain(caseName) {
  const { macosSim: sim } = addons;
  void addons.vistrel;
  sim.reset();
  const baseline = sim.liveObjects();
  const worker = new Worker(__filename, { workerData: caseName });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();

  // Every start and stop of the worker has met its limit by then, and has let go of its stream.
  await pause(LIMIT_MS + 2000);
  const live = sim.streams().filter((stream) => stream.state === 'running'
    || stream.state === 'starting');
  assert.deepEqual(live, [], 'no stream left running or starting');
  // Handlers that never ran are held by the simulated ScreenCaptureKit until reset.
  sim.reset();
  assert.deepEqual(sim.liveObjects(), baseline);
  console.log('ok');
}

if (isMainThread) {
  runMain(process.argv[2]).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  runWorker();
}
