'use strict';
// The README's "Using the addons" tables against the addons as they load, and against what the
// example and the suites exercise.
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const { addons, captureFixture } = require('./support.js');

const ROOT = path.join(__dirname, '..');
const { vistrel, brontal, macosSim: sim } = addons;

// The section's text, from its heading to the next heading of the same level.
function usingSection() {
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const match = /^## Using the addons\n([\s\S]*?)(?=^## )/m.exec(readme);
  assert.ok(match, 'README.md has a "Using the addons" section');
  return match[1];
}

// Every table of `text`, by the text of its first header cell: its rows as arrays of cells.
function tables(text) {
  const found = new Map();
  let rows = null;
  for (const line of text.split('\n')) {
    if (!line.startsWith('|')) {
      rows = null;
      continue;
    }
    const cells = line.replace(/^\||\|$/g, '').split('|').map((cell) => cell.trim());
    if (rows === null) {
      rows = [];
      found.set(cells[0], rows);
    } else if (!cells.every((cell) => /^:?-+:?$/.test(cell))) {
      rows.push(cells);
    }
  }
  return found;
}

const codeNames = (cell) => [...cell.matchAll(/`([^`]+)`/g)].map((m) => m[1]);

// The names of a table's first column, in order.
function firstColumn(found, header) {
  assert.ok(found.has(header), `README has a table headed ${header}`);
  return found.get(header).flatMap((row) => codeNames(row[0]));
}

// Keys of a plain record, nested records as `outer.inner`.
function keyPaths(record, prefix = '') {
  return Object.entries(record).flatMap(([key, value]) =>
    (value !== null && typeof value === 'object' && !Array.isArray(value)
      ? keyPaths(value, `${prefix}${key}.`)
      : [`${prefix}${key}`]));
}

const makeCapture = captureFixture(test);

test('the README names every export, method and record key that the addons have, in order',
  async () => {
    const found = tables(usingSection());
    assert.deepEqual(firstColumn(found, '`index.js` export'), Object.keys(addons));
    assert.deepEqual(firstColumn(found, '`vistrel` export'), Object.keys(vistrel));
    assert.deepEqual(firstColumn(found, '`brontal` export'), Object.keys(brontal));
    // Listed by use, not alphabetically.
    const methods = Object.getOwnPropertyNames(vistrel.ScreenCapture.prototype)
      .filter((name) => name !== 'constructor');
    assert.deepEqual(firstColumn(found, '`ScreenCapture` method').sort(), methods.sort());
    // The options reader's own reads, in its order; the start then fails on its source id.
    const read = [];
    const options = new Proxy({}, { get: (target, key) => { read.push(key); } });
    await assert.rejects(makeCapture().start('0', 'screen', 0, 0, 0, null, options));
    assert.deepEqual(firstColumn(found, '`ScreenCaptureStartOptions` key'), read);

    // One instance of each record with every optional key present.
    sim.setWindows([{ id: 7, title: 'Notes', frame: { x: 0, y: 0, width: 640, height: 480 },
      onScreen: true, app: { name: 'Notes', bundleId: 'com.example.notes', pid: 77 } }]);
    sim.setCompression({ create: { avc1: -12908, hvc1: -12915 } });
    const capture = makeCapture();
    const records = {
      VistrelBackendInfo: vistrel.getBackendInfo(),
      BackendAvailability: await vistrel.getBackendAvailability(),
      VistrelSource: (await vistrel.listSources()).find((source) => source.kind === 'window'),
      ScreenCaptureStartResult: await capture.start('1', 'screen', 0, 0, 0),
      FrameSinkDiagnostics: capture.getFrameSinkDiagnostics(),
      BrontalCapability: brontal.getBrontalCapability(),
    };
    const documented = new Map(found.get('record').map((row) => [codeNames(row[0])[0], row[1]]));
    assert.deepEqual([...documented.keys()], Object.keys(records));
    for (const [name, record] of Object.entries(records)) {
      assert.deepEqual(codeNames(documented.get(name)), keyPaths(record), name);
    }
  });

// Joined as the compiler joins them: adjacent literals become one text.
function productTexts() {
  const sources = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== 'test') walk(file);
      } else if (/\.(cc|h)$/.test(entry.name)) {
        sources.push(fs.readFileSync(file, 'utf8'));
      }
    }
  };
  walk(path.join(ROOT, 'native'));
  const literal = /"((?:[^"\\\n]|\\.)*)"/g;
  return sources.flatMap((source) =>
    [...source.matchAll(/"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*/g)].map((run) =>
      [...run[0].matchAll(literal)].map((m) => m[1]).join('')
        .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)))
        .replace(/\\(.)/g, '$1')));
}

test('the entry points the README names are exercised, and its quoted texts are the code\'s',
  () => {
    const section = usingSection();
    const found = tables(section);
    const entryPoints = ['`vistrel` export', '`ScreenCapture` method', '`brontal` export']
      .flatMap((header) => firstColumn(found, header));
    const exercisers = [path.join(ROOT, 'examples', 'capture.js'),
      ...fs.readdirSync(__dirname).filter((name) => name.endsWith('.test.js') &&
        name !== path.basename(__filename)).map((name) => path.join(__dirname, name))]
      .map((file) => fs.readFileSync(file, 'utf8')).join('\n');
    for (const name of entryPoints) {
      assert.match(exercisers, new RegExp(`\\b${name}(\\s*\\(|\\.call\\()`),
        `${name} is called by the example or a suite`);
    }

    const texts = productTexts();
    // A quoted text may wrap across lines of the README.
    const quoted = [...section.replace(/``[^`]*``/g, '').matchAll(/"([^"]*)"/g)]
      .map((m) => m[1].replace(/\s*\n\s*/g, ' ')).filter((text) => text !== '');
    assert.ok(quoted.length > 50, 'the section quotes the texts the addons answer with');
    for (const text of quoted) {
      assert.ok(texts.some((literal) => literal.includes(text)), `"${text}" is a text of the code`);
    }
  });
