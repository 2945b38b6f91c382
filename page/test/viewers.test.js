// What the viewers of agents' work read from the texts they are given: a
// stored diagram's metadata line, and a GeoJSON map's points and extent;
// and what a viewer tells the chat of what the person looks at.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {diagramParts} from '../js/diagram.js';
import {featureSelection, mapExtent} from '../js/map_view.js';
import {FocusTeller, SETTLE_MS, fitFocus} from '../js/focus.js';
import {taskTitle} from '../js/tasks.js';

test('a picked map shape is told in bounded fields alone', () => {
  const many = Object.fromEntries(Array.from({length: 20}, (_, i) => [`p${String(i).padStart(2, '0')}`, i]));
  const long = Object.fromEntries(Array.from({length: 16}, (_, i) => [`p${String(i).padStart(2, '0')}`, 'v'.repeat(256)]));
  const cases = [
    [{id: 7, geometry: {type: 'Point'}, properties: {name: 'well'}}, {geometry_type: 'Point', properties: {name: 'well'}, id: '7'}],
    [{geometry: {type: 'Polygon'}}, {geometry_type: 'Polygon', properties: {}}],
    [{id: 'x'.repeat(200), geometry: {type: 'LineString'}, properties: {}}, {geometry_type: 'LineString', properties: {}, id: 'x'.repeat(120)}],
    // Values other than plain ones, keys too long and numbers that are not finite are left out.
    [
      {geometry: {type: 'Point'}, properties: {nested: {a: 1}, list: [1], [`k${'e'.repeat(64)}`]: 1, far: Infinity, none: null, on: true, note: 'n'.repeat(300)}},
      {geometry_type: 'Point', properties: {none: null, on: true, note: 'n'.repeat(256)}},
    ],
    [{geometry: {type: 'MultiPoint'}, properties: many}, {geometry_type: 'MultiPoint', properties: Object.fromEntries(Object.entries(many).slice(0, 16))}],
    // Lengths go by characters: a character outside the first plane is one and is never cut in half.
    [
      {id: '\u{1F600}'.repeat(130), geometry: {type: 'Point'}, properties: {['\u{1F30D}'.repeat(40)]: '\u{1F600}'.repeat(300)}},
      {geometry_type: 'Point', properties: {['\u{1F30D}'.repeat(40)]: '\u{1F600}'.repeat(256)}, id: '\u{1F600}'.repeat(120)},
    ],
    // The host takes at most 2 KiB of a pick: seven such properties make 1,895 bytes, an eighth 2,160.
    [{geometry: {type: 'Point'}, properties: long}, {geometry_type: 'Point', properties: Object.fromEntries(Object.entries(long).slice(0, 7))}],
  ];
  for (const [feature, expected] of cases) assert.deepEqual(featureSelection(feature), expected, JSON.stringify(feature).slice(0, 80));
});

test('a stored diagram is read from its metadata line, plain Mermaid by its first meaningful line', () => {
  const meta = (json) => `%% qiv-diagram ${json}\nsequenceDiagram\n  a->>b: hi\n\n`;
  const cases = [
    [meta('{"kind":"sequence","title":"Greeting","version":3,"revises":"abc"}'), {title: 'Greeting', kind: 'sequence', version: 3}],
    [meta('{"kind":{"state":null},"title":"S"}'), {title: 'S', kind: 'state', version: 1}],
    [meta('{"kind":"er","title":7,"version":-2}'), {title: '', kind: 'er', version: 1}],
    [meta('{"kind":"er","version":1.5}'), {title: '', kind: 'er', version: 1}],
    [meta('{"kind":{"state":1}}'), null],
    [meta('{"title":"no kind"}'), null],
    [meta('["flowchart"]'), null],
    [meta('{not json'), null],
    ['\n%%{init: {}}%%\ngraph TD\n  a --> b\n', {title: '', kind: 'flowchart', version: 1}],
    ['classDiagram-v2\n  A <|-- B', {title: '', kind: 'class', version: 1}],
    ['pie\n  "a": 1', {title: '', kind: '', version: 1}],
  ];
  for (const [text, expected] of cases) {
    const parts = diagramParts(text);
    if (expected === null) {
      assert.equal(parts, null, text);
    } else {
      assert.deepEqual({title: parts.title, kind: parts.kind, version: parts.version}, expected, text);
    }
  }
  assert.equal(diagramParts(meta('{"kind":"sequence"}')).source, 'sequenceDiagram\n  a->>b: hi', 'the source is what follows the metadata, trimmed');
});

test("a map's points are counted through every kind of GeoJSON, and the count stops past the limit", () => {
  const square = [[[0, 0], [2, 0], [2, 3], [0, 3], [0, 0]]];
  const cases = [
    [{type: 'Point', coordinates: [5, -1]}, 1, [5, -1, 5, -1]],
    [{type: 'Polygon', coordinates: square}, 5, [0, 0, 2, 3]],
    [{type: 'MultiPolygon', coordinates: [square, [[[10, 10], [11, 10], [10, 11], [10, 10]]]]}, 9, [0, 0, 11, 11]],
    [{type: 'GeometryCollection', geometries: [{type: 'LineString', coordinates: [[-4, 1], [4, 2]]}, {type: 'Point', coordinates: [0, 9]}]}, 3, [-4, 1, 4, 9]],
    [{type: 'FeatureCollection', features: [{type: 'Feature', geometry: {type: 'Point', coordinates: [1, 1, 100]}}, {type: 'Feature', geometry: null}]}, 1, [1, 1, 1, 1]],
    [{type: 'FeatureCollection', features: []}, 0, null],
  ];
  for (const [value, points, bounds] of cases) {
    assert.deepEqual(mapExtent(value), {points, bounds}, JSON.stringify(value));
  }
  const many = {type: 'MultiPoint', coordinates: Array.from({length: 50}, (_, i) => [i, i])};
  assert.equal(mapExtent(many, 10).points, 11, 'counting ends one past the limit');
});

// A teller on a recording host call, with timers the test runs by hand.
function recordingTeller({refuse = null} = {}) {
  const calls = [];
  const timers = [];
  let ref = {location: {runtime: 'r', project: 'p', session: 'one'}, kind: 'project', id: ''};
  const teller = new FocusTeller(
    async (method, params) => {
      calls.push({method, session: params.ref.location.session, kind: params.operation.kind, focus: params.operation.input.focus});
      if (refuse) throw new Error(refuse);
      return {};
    },
    () => ref,
    {
      refused: (sentence) => calls.push({refused: sentence}),
      setTimer: (fn, ms) => timers.push({fn, ms, live: true}) - 1,
      clearTimer: (id) => (timers[id].live = false),
    },
  );
  const runTimers = () => timers.filter((one) => one.live).forEach((one) => ((one.live = false), one.fn()));
  return {teller, calls, timers, runTimers, moveTo: (session) => (ref = {...ref, location: {...ref.location, session}})};
}

const SURFACE = {kind_tag: 'markdown', title: 'notes.md', path: 'docs/notes.md'};

test('a viewer tells its surface at once, a selection once it settles, and its close clears it', async () => {
  const {teller, calls, timers, runTimers} = recordingTeller();
  await teller.show({surface: SURFACE});
  assert.deepEqual(calls, [{method: 'resource', session: 'one', kind: 'focus', focus: {surface: SURFACE}}]);

  // A drag: only where it ended is told, after the pause.
  teller.select({surface: SURFACE, selection: {text: 'tw', line: 2}});
  teller.select({surface: SURFACE, selection: {text: 'two', line: 2}});
  assert.equal(calls.length, 1, 'nothing is told while the selection moves');
  assert.ok(timers.every((one) => one.ms === SETTLE_MS));
  runTimers();
  await teller.queue;
  assert.deepEqual(calls.slice(1).map((one) => one.focus), [{surface: SURFACE, selection: {text: 'two', line: 2}}]);

  // The same focus again is not told twice; going elsewhere tells a pending one now.
  await teller.show({surface: SURFACE, selection: {text: 'two', line: 2}});
  teller.select({surface: SURFACE});
  await teller.settle();
  await teller.show(null);
  await teller.show(null);
  assert.deepEqual(calls.slice(2).map((one) => one.focus), [{surface: SURFACE}, null]);
  assert.equal(timers.filter((one) => one.live).length, 0);
});

test('a focus for another chat first clears the one the earlier chat holds', async () => {
  const {teller, calls, moveTo} = recordingTeller();
  await teller.show({surface: SURFACE});
  moveTo('two');
  await teller.show({surface: SURFACE});
  moveTo('three');
  await teller.show(null);
  assert.deepEqual(calls.map((one) => [one.session, one.focus]), [['one', {surface: SURFACE}], ['one', null], ['two', {surface: SURFACE}], ['two', null]]);
});

test("the host's refusal is said, and a long selection is cut to what the host takes", async () => {
  const {teller, calls} = recordingTeller({refuse: 'focus exceeds 16 KiB'});
  await teller.show({surface: SURFACE});
  assert.deepEqual(calls.at(-1), {refused: 'focus exceeds 16 KiB'});

  const bytes = (focus) => new TextEncoder().encode(JSON.stringify(focus)).length;
  const small = {surface: SURFACE, selection: {text: 'two', line: 2}};
  assert.equal(fitFocus(small), small);
  for (const letter of ['a', 'é', '😀', '\n']) {
    const long = {surface: SURFACE, selection: {text: letter.repeat(20000), line: 9}};
    const fitted = fitFocus(long);
    assert.ok(bytes(fitted) <= 16384, `${bytes(fitted)} bytes of ${JSON.stringify(letter)}`);
    assert.ok(bytes(fitted) > 14000, 'the cut keeps most of what fits');
    assert.ok(long.selection.text.startsWith(fitted.selection.text));
    assert.equal(fitted.selection.line, 9);
    assert.deepEqual(fitted.surface, SURFACE);
  }
});

test("the viewer opened last is told, and closing a viewer clears only its own focus", async () => {
  const {teller, calls} = recordingTeller();
  const files = teller.viewer((sentence) => calls.push({files: sentence}));
  const task = teller.viewer((sentence) => calls.push({task: sentence}));
  const TASK = {kind_tag: 'task', title: 'Write the report', locator: 't1'};
  await files.show({surface: SURFACE});
  await task.show({surface: TASK});
  // The file is closed after the task was opened: the task stays the focus.
  await files.close();
  files.select({surface: SURFACE, selection: {text: 'two'}});
  files.settle();
  await teller.queue;
  // The person selected in the file again: it is the focus, and the task's close leaves it.
  await task.close();
  await files.close();
  assert.deepEqual(calls.map((one) => one.focus), [{surface: SURFACE}, {surface: TASK}, {surface: SURFACE, selection: {text: 'two'}}, null]);
});

test("a refusal is said by the viewer that told, and the chat now in front is told what is shown", async () => {
  const said = [];
  const {teller, calls} = recordingTeller({refuse: 'file selection must use bounded fields'});
  const map = teller.viewer((sentence) => said.push(['map', sentence]));
  await map.show({surface: {kind_tag: 'map', path: 'a.geojson'}, selection: {text: 'x'}});
  assert.deepEqual(said, [['map', 'file selection must use bounded fields']]);

  const fine = recordingTeller();
  await fine.teller.viewer().show({surface: SURFACE});
  await fine.teller.follow();
  fine.moveTo('two');
  await fine.teller.follow();
  assert.deepEqual(fine.calls.map((one) => [one.session, one.focus]), [['one', {surface: SURFACE}], ['one', null], ['two', {surface: SURFACE}]]);
  assert.equal(calls.filter((one) => one.refused).length, 0, 'the teller-wide refusal is not used for a viewer that says its own');
});

test("an open task is titled by its objective cut to sixty whole characters", () => {
  const sixty = 'a'.repeat(60);
  const cases = [
    ['Draw the order flow', 'Task: Draw the order flow'],
    [sixty, `Task: ${sixty}`],
    [`${sixty}b`, `Task: ${sixty}`],
    // A character outside the first plane is one character, never half of one.
    ['\u{1F642}'.repeat(61), `Task: ${'\u{1F642}'.repeat(60)}`],
    ['', 'Task: t-1'],
    [undefined, 'Task: t-1'],
  ];
  for (const [objective, title] of cases) assert.equal(taskTitle(objective, 't-1'), title, JSON.stringify(objective));
});
