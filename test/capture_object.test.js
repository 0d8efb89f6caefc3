'use strict';
// The ScreenCapture object: finding the native object, converting arguments, diagnostics.
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, collect } = require('./support.js');

const { vistrel, macosSim: sim } = addons;
const { ScreenCapture } = vistrel;

const UNWRAP = 'Failed to unwrap exclusive reference of `ScreenCapture` type from napi value';

test('a new object reports zero diagnostics with the four keys in order', () => {
  const capture = new ScreenCapture('ignored', 1, 2);
  const diagnostics = capture.getFrameSinkDiagnostics('extra');
  assert.deepEqual(Object.keys(diagnostics),
    ['accepted', 'coalesced', 'rejected', 'mediaFramesDroppedWithoutSink']);
  assert.deepEqual(diagnostics,
    { accepted: 0, coalesced: 0, rejected: 0, mediaFramesDroppedWithoutSink: 0 });
  assert.equal(capture.isEncoderAttached(), false);
  assert.equal(capture.encoderRingFullCount(), 0);
});

const FOREIGN_THIS = { code: 'InvalidArg', message: UNWRAP };

test('every method on a foreign this throws before converting anything', () => {
  const { prototype } = ScreenCapture;
  const calls = [
    ['attachEncoder', ['x', 'y']], ['detachEncoder', []], ['enableAudioCapture', [1, 'a', 'b']],
    ['encoderRingFullCount', []], ['getFrameSinkDiagnostics', []], ['isEncoderAttached', []],
    ['setAudioDiagnosticCallback', [1]], ['setAudioFrameCallback', [1]],
    ['setEncoderDiagnosticCallback', [1]], ['setFrameSinkHandle', [1]],
    ['setLifecycleCallback', [1]], ['start', [1, 2]], ['stop', []],
  ];
  for (const [name, args] of calls) {
    let returned;
    assert.throws(() => { returned = prototype[name].apply({}, args); }, FOREIGN_THIS, name);
    assert.equal(returned, undefined, name);
  }
  // A method taken off its object has no object either, nor has a primitive.
  const { stop, isEncoderAttached } = new ScreenCapture();
  assert.throws(() => stop(), FOREIGN_THIS);
  assert.throws(() => isEncoderAttached.call(5), FOREIGN_THIS);
});

test('start and stop on a plain object leave it collectable', async () => {
  const collected = [];
  const registry = new FinalizationRegistry((held) => { collected.push(held); });
  (() => {
    const plain = {};
    registry.register(plain, 'plain');
    assert.throws(() => ScreenCapture.prototype.stop.call(plain), FOREIGN_THIS);
    assert.throws(() => ScreenCapture.prototype.start.call(plain, '1', 'screen', 0, 0, 0),
      FOREIGN_THIS);
  })();
  await collect();
  assert.deepEqual(collected, ['plain']);
});

test('start converts its seven arguments in order and throws synchronously', () => {
  const capture = new ScreenCapture();
  const cases = [
    [[], 'StringExpected'],
    [[1, 'screen', 0, 0, 0], 'StringExpected'],
    [['1', 2, 0, 0, 0], 'StringExpected'],
    [['1', 'screen'], 'NumberExpected'],
    [['1', 'screen', 0, '0', 0], 'NumberExpected'],
    [['1', 'screen', 0, 0], 'NumberExpected'],
    [['1', 'screen', 0, 0, 30, 5], 'StringExpected'],
    [['1', 'screen', 0, 0, 30, {}], 'StringExpected'],
  ];
  for (const [args, code] of cases) {
    let returned;
    assert.throws(() => { returned = capture.start(...args); }, { code }, JSON.stringify(args));
    assert.equal(returned, undefined);
  }
});

test('start reads a missing, null or undefined capture id and options as absent', async () => {
  sim.reset();
  sim.setOsVersion(11, 0, 0);
  const capture = new ScreenCapture();
  const refusal = { code: 'GenericFailure', message: /^vistrel requires macOS 12\.3\+/ };
  // Converted without complaint; the body then refuses on the old version.
  await assert.rejects(capture.start('1', 'screen', 0, 0, 0), refusal);
  await assert.rejects(capture.start('1', 'screen', 0, 0, 0, null, undefined), refusal);
  await assert.rejects(capture.start('1', 'screen', 0, 0, 0, undefined, null, 'extra'), refusal);
  sim.reset();
});

test('synchronous conversions throw with the expected codes', () => {
  const capture = new ScreenCapture();
  const cases = [
    ['attachEncoder', [], 'NumberExpected'],
    ['attachEncoder', [640], 'NumberExpected'],
    ['attachEncoder', ['640', 480], 'NumberExpected'],
    ['attachEncoder', [640, 480, '30'], 'NumberExpected'],
    ['enableAudioCapture', [1, 48000, 2], 'BooleanExpected'],
    ['enableAudioCapture', ['true', 48000, 2], 'BooleanExpected'],
    ['enableAudioCapture', [true], 'NumberExpected'],
    ['enableAudioCapture', [true, 48000], 'NumberExpected'],
    ['enableAudioCapture', [true, 48000, '2'], 'NumberExpected'],
  ];
  for (const [name, args, code] of cases) {
    assert.throws(() => capture[name](...args), { code }, `${name}(${JSON.stringify(args)})`);
  }
  assert.equal(capture.isEncoderAttached(), false);
});

test('the constructor called without new throws and wraps nothing', () => {
  const withoutNew = {
    code: 'InvalidArg', message: "Class constructor ScreenCapture cannot be invoked without 'new'",
  };
  const plain = {};
  assert.throws(() => ScreenCapture(), withoutNew);
  assert.throws(() => ScreenCapture.call(plain), withoutNew);
  assert.throws(() => Reflect.apply(ScreenCapture, globalThis, []), withoutNew);
  // Neither receiver became a capture: its methods still find no native object.
  for (const receiver of [globalThis, plain]) {
    assert.throws(() => ScreenCapture.prototype.isEncoderAttached.call(receiver), FOREIGN_THIS);
    assert.throws(() => ScreenCapture.prototype.stop.call(receiver), FOREIGN_THIS);
  }
  // Subclasses and Reflect.construct still construct.
  class Derived extends ScreenCapture {}
  assert.equal(new Derived().isEncoderAttached(), false);
  assert.equal(Reflect.construct(ScreenCapture, []).isEncoderAttached(), false);
});
