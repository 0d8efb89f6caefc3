'use strict';
// Several captures at once under load: frames and audio flow from the simulated streams while
// JavaScript starts and stops them, replaces frame-sink handles and callbacks, attaches and
// detaches encoders, fails streams and lets capture objects be collected mid-stream. Afterwards
// every count must balance. Runs a few seconds by default; SOAK_SECONDS=<n> runs longer,
// SOAK_SEED=<n> replays a run, SOAK_FAIL_STREAMS=0 stops streams instead of failing them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, collect, waitFor } = require('./support.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

const SOAK_SECONDS = Number(process.env.SOAK_SECONDS) || 0;
const DURATION_MS = SOAK_SECONDS > 0 ? SOAK_SECONDS * 1000 : 3000;
const SEED = Number(process.env.SOAK_SEED) || (Date.now() % 0x7fffffff);
const FAIL_STREAMS = process.env.SOAK_FAIL_STREAMS !== '0';
const POOL = 16;
const WIDTH = 640;
const HEIGHT = 360;
const AUDIO_FRAMES = 1024;

// Frames the delivery path must count, and one it must not (odd NV12 height).
const USABLE = [
  { format: '420v', width: WIDTH, height: HEIGHT },
  { format: '420f', width: WIDTH, height: HEIGHT },
  { format: 'BGRA', width: 320, height: 180 },
  { format: '420v', width: 320, height: 180 },
];
const UNUSABLE = { format: '420v', width: WIDTH, height: HEIGHT - 1 };

// A small deterministic generator, so a failing run can be replayed with SOAK_SEED.
function prng(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = prng(SEED);
const chance = (p) => random() < p;
const pick = (items) => items[Math.floor(random() * items.length)];
const between = (low, high) => low + Math.floor(random() * (high - low + 1));

// Planar stereo float audio of 1024 frames: exactly one pool slot, with bytes unique per slot.
function audioPattern(seed) {
  const bytes = Buffer.alloc(AUDIO_FRAMES * 4 * 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (seed * 31 + i * 7) & 0xff;
  return bytes;
}

const totals = {
  captures: 0, framesPushed: 0, audioPushed: 0, audioDelivered: 0, operations: 0,
  streamsFailed: 0, collectedMidStream: 0,
};

// One capture position. `mode` decides how hard its operations race each other:
//   exact:     every push is awaited before a stop, a failure or a collection, so the frames
//              pushed while running are exactly the frames the capture counted;
//   racy:      pushes are left in flight while the capture is stopped, failed or collected;
//   generator: the stream makes its own frames and audio at a high rate.
class Slot {
  constructor(index, mode) {
    this.index = index;
    this.displayId = index + 1;
    this.mode = mode;
    this.pattern = audioPattern(index);
    this.handles = [];         // every frame-sink handle ever made here
    this.held = [];            // [Buffer, copy at delivery] that JavaScript keeps for a while
    this.orphans = [];         // the same, for Buffers that outlive their collected capture
    this.lifecycle = [];
    this.fresh();
  }

  fresh() {
    totals.captures++;
    this.capture = new ScreenCapture();
    this.pushed = 0;
    this.running = false;
    this.streamId = null;
    this.captureHandles = [];  // handles set on this capture object
    this.installCallbacks();
  }

  installCallbacks() {
    this.setAudioFrameCallback();
    this.capture.setLifecycleCallback((event) => this.lifecycle.push(event));
    this.capture.setAudioDiagnosticCallback(() => {});
    this.capture.setEncoderDiagnosticCallback(() => {});
  }

  setAudioFrameCallback() {
    const slot = this;
    this.capture.setAudioFrameCallback((args) => {
      totals.audioDelivered++;
      const buffer = args[5];
      // The generator's tone differs per buffer; pushed buffers carry the slot's pattern.
      if (slot.mode !== 'generator' && !buffer.equals(slot.pattern)) {
        slot.corrupt = (slot.corrupt || 0) + 1;
      }
      if (chance(0.5)) slot.held.push([buffer, Buffer.from(buffer)]);
      if (slot.held.length > 24) slot.held.splice(0, between(1, slot.held.length));
    });
  }

  setHandle() {
    const handle = sim.createFrameSinkHandle({ status: pick([0, 1, 2, 1]) });
    this.handles.push(handle);
    this.captureHandles.push(handle);
    this.capture.setFrameSinkHandle(handle.handle);
  }

  // Every frame that reached a sink went through exactly one handle's enqueue.
  checkHandlesAgainst(diagnostics, what) {
    const enqueues = this.captureHandles.reduce((sum, h) => sum + h.counts().enqueues, 0);
    assert.equal(diagnostics.accepted + diagnostics.coalesced + diagnostics.rejected, enqueues,
      `${what}: sink outcomes against enqueues of slot ${this.index}`);
  }

  // `quiescent`: no frame can be between a sink's enqueue and its count.
  checkCounts(what, quiescent = true) {
    const d = this.capture.getFrameSinkDiagnostics();
    const counted = d.accepted + d.coalesced + d.rejected + d.mediaFramesDroppedWithoutSink;
    if (this.mode === 'exact') {
      assert.equal(counted, this.pushed, `${what}: frames of slot ${this.index} (seed ${SEED})`);
    } else if (this.mode === 'racy') {
      assert.ok(counted <= this.pushed, `${what}: slot ${this.index} counted ${counted} of ${this.pushed}`);
    }
    if (quiescent) this.checkHandlesAgainst(d, what);
  }

  async start() {
    if (this.running) return;
    this.capture.enableAudioCapture(chance(0.8), 48000, 2);
    if (chance(0.7)) this.setHandle();
    if (chance(0.5)) this.capture.attachEncoder(WIDTH, HEIGHT, pick([undefined, 30, 60]));
    await this.capture.start(String(this.displayId), 'screen', 0, 0, 120, `soak-${this.index}`);
    const stream = sim.streams().filter((s) => s.source.id === this.displayId && s.alive
      && s.state === 'running').at(-1);
    assert.ok(stream, `slot ${this.index} has a running stream`);
    this.streamId = stream.id;
    this.audio = stream.outputs.includes(1);
    this.running = true;
    if (this.mode === 'generator') sim.startGenerator(stream.id, { fps: 240, audio: this.audio });
  }

  async stop() {
    await this.capture.stop();
    this.running = false;
    this.checkCounts('after stop');
  }

  // Video and audio pushed together; while they are handled the JavaScript thread changes
  // what the frames meet on their way.
  pushes() {
    const count = between(8, 40);
    const pending = [];
    for (const opts of [pick(USABLE), pick(USABLE)]) {
      pending.push(sim.pushVideo(this.streamId, { ...opts, count: count >> 1 }));
      this.pushed += count >> 1;
      totals.framesPushed += count >> 1;
    }
    pending.push(sim.pushVideo(this.streamId, UNUSABLE));
    if (this.audio) {
      const audio = between(1, 6);
      pending.push(sim.pushAudio(this.streamId,
        { frames: AUDIO_FRAMES, buffers: [this.pattern.subarray(0, 4096), this.pattern.subarray(4096)],
          count: audio }));
      totals.audioPushed += audio;
    }
    return Promise.all(pending);
  }

  meddle() {
    const capture = this.capture;
    switch (between(0, 7)) {
      case 0: this.setHandle(); break;
      case 1: pick(this.captureHandles)?.setStatus(pick([0, 1, 2, 7])); break;
      case 2: capture.attachEncoder(WIDTH, HEIGHT); break;
      case 3: capture.detachEncoder(); break;
      case 4: this.setAudioFrameCallback(); break;
      case 5: capture.setLifecycleCallback((event) => this.lifecycle.push(event)); break;
      case 6: capture.setEncoderDiagnosticCallback(() => {}); break;
      default:
        capture.isEncoderAttached();
        capture.encoderRingFullCount();
        capture.getFrameSinkDiagnostics();
    }
    totals.operations++;
  }

  // Lets the capture object go while its stream runs; its finaliser stops the stream.
  async abandon() {
    this.checkCounts('before collection', this.mode === 'exact');
    const { streamId, running } = this;
    this.orphans.push(...this.held);
    this.held = [];
    this.capture = null;
    totals.collectedMidStream += running ? 1 : 0;
    if (streamId !== null) {
      const deadline = Date.now() + 10000;
      while (sim.streams().find((s) => s.id === streamId)?.alive
        && ['running', 'starting'].includes(sim.streams().find((s) => s.id === streamId).state)) {
        assert.ok(Date.now() < deadline, `slot ${this.index}: collected capture still streams`);
        await collect(2);
      }
    }
    this.fresh();
  }

  async fail() {
    if (!FAIL_STREAMS) return this.stop();
    await sim.failStream(this.streamId, { code: -3805, domain: 'SCStreamErrorDomain', description: 'soak' });
    totals.streamsFailed++;
    this.running = false;
  }

  async step() {
    totals.operations++;
    if (!this.running) {
      // A failed stream stays recorded until stop.
      await this.stop();
      await this.start();
      return;
    }
    const roll = random();
    if (this.mode === 'exact') {
      const pending = this.pushes();
      for (let i = between(0, 3); i > 0; i--) this.meddle();
      await pending;
      if (roll < 0.05) await this.stop();
      else if (roll < 0.08) await this.abandon();
      else if (roll < 0.1) { await this.fail(); await this.stop(); }
    } else if (this.mode === 'racy') {
      const pending = this.pushes().catch(() => {});
      this.meddle();
      if (roll < 0.15) await this.stop();
      else if (roll < 0.25) await this.abandon();
      else if (roll < 0.3) await this.fail();
      await pending;
    } else {
      for (let i = between(1, 4); i > 0; i--) this.meddle();
      await new Promise((resolve) => setTimeout(resolve, between(2, 15)));
      if (roll < 0.08) await this.stop();
      else if (roll < 0.14) await this.abandon();
      else if (roll < 0.17) await this.fail();
    }
    if (chance(0.1)) {
      this.checkHeld(this.held);
      this.held = [];
    }
    if (chance(0.05)) await collect(1);
    if (chance(0.05)) {
      this.checkHeld(this.orphans);
      this.orphans = [];
    }
  }

  // A slot is never leased again while its Buffer lives, not even after its capture is gone.
  checkHeld(held) {
    for (const [buffer, copy] of held) {
      assert.ok(buffer.equals(copy), `slot ${this.index}: a held audio Buffer changed (seed ${SEED})`);
    }
  }

  // With every Buffer gone, exactly POOL slots can be leased again: none was lost or given back
  // twice.
  async checkPool() {
    await this.stop();
    const frames = [];
    const diagnostics = [];
    this.capture.setAudioFrameCallback((args) => frames.push(args[5]));
    this.capture.setAudioDiagnosticCallback((args) => diagnostics.push(args));
    this.capture.enableAudioCapture(true, 48000, 2);
    // Frames queued to the earlier callback still reach it; then every Buffer is let go.
    await new Promise((resolve) => setTimeout(resolve, 50));
    this.checkHeld(this.held);
    this.checkHeld(this.orphans);
    this.held = [];
    this.orphans = [];
    await collect();
    await this.capture.start(String(this.displayId), 'screen', 0, 0, 30, `soak-${this.index}`);
    const stream = sim.streams().filter((s) => s.source.id === this.displayId && s.alive
      && s.state === 'running').at(-1);
    await sim.pushAudio(stream.id, { frames: AUDIO_FRAMES, count: POOL });
    await waitFor(() => frames.length === POOL, 5000, `slot ${this.index}: ${POOL} audio frames`);
    assert.deepEqual(diagnostics, [], `slot ${this.index}: pool exhausted before ${POOL} frames`);
    await sim.pushAudio(stream.id, { frames: AUDIO_FRAMES });
    await waitFor(() => diagnostics.length === 1, 5000, `slot ${this.index}: exhausted pool`);
    assert.equal(diagnostics[0][0], 'audioPoolExhausted');
    assert.equal(frames.length, POOL);
    frames.length = 0;
    await this.capture.stop();
    this.checkCounts('at the end');
  }
}

test('captures under load balance every count', { timeout: DURATION_MS + 120000 }, async () => {
  sim.reset();
  const modes = ['exact', 'exact', 'racy', 'generator'];
  if (SOAK_SECONDS > 0) modes.push('exact', 'racy');
  sim.setDisplays(modes.map((_, i) => ({ id: i + 1, width: WIDTH, height: HEIGHT })));
  const baseline = sim.liveObjects();
  const started = Date.now();
  const slots = modes.map((mode, i) => new Slot(i, mode));
  let failed = false;
  const loops = await Promise.allSettled(slots.map(async (slot) => {
    try {
      while (!failed && Date.now() - started < DURATION_MS) await slot.step();
    } catch (error) {
      failed = true;
      throw error;
    }
  }));
  const elapsed = (Date.now() - started) / 1000;
  const handles = slots.flatMap((slot) => slot.handles);
  try {
    for (const loop of loops) if (loop.status === 'rejected') throw loop.reason;
    for (const slot of slots) {
      assert.equal(slot.corrupt, undefined, `slot ${slot.index}: audio bytes differ (seed ${SEED})`);
      await slot.checkPool();
    }
  } finally {
    // A capture's callbacks reach its slot, so the slot lets go of the capture before the
    // capture can be collected (and, after a failure, before the process can end).
    for (const slot of slots) {
      await slot.capture?.stop().catch(() => {});
      slot.capture = null;
      slot.held = [];
      slot.orphans = [];
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
    await collect();
  }
  for (const [i, handle] of handles.entries()) {
    const { retains, releases } = handle.counts();
    assert.ok(retains >= 1 && retains === releases, `handle ${i}: ${retains} retains, ${releases} releases`);
  }
  // Streams of collected captures were stopped by their finalisers.
  assert.deepEqual(sim.streams().filter((s) => s.alive && s.state === 'running'), []);
  assert.deepEqual(sim.liveObjects(), baseline, `live objects (seed ${SEED})`);

  console.log(`soak: seed ${SEED}, ${elapsed.toFixed(1)} s, ${totals.captures} capture objects on `
    + `${modes.length} streams at once, ${totals.framesPushed} video frames and `
    + `${totals.audioPushed} audio buffers pushed (${totals.audioDelivered} audio frames delivered; `
    + `the generator adds its own), ${totals.operations} operations, `
    + `${handles.length} frame-sink handles, ${totals.streamsFailed} streams failed, ${totals.collectedMidStream} captures collected mid-stream`);
});
