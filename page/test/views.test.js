// The words and places the new views compute from the host's records.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {endedText, stateText} from '../js/processes.js';
import {packageState} from '../js/skills.js';
import {usageRows, windowText} from '../js/usage.js';
import {placesOf, positionsAfterMove} from '../js/step_places.js';
import {moveChoices} from '../js/every_agent.js';

test("a process's state and the sentence for one that ended", () => {
  const cases = [
    [{id: 'p1', state: 'ready', url: 'http://localhost:8000/'}, 'ready http://localhost:8000/', null],
    [{id: 'p1', state: 'ready'}, 'ready', null],
    [{id: 'p1', state: 'running'}, 'running', null],
    [{id: 'p2', state: 'exited', code: 0}, 'exited 0', 'p2 has ended with code 0; its output stays here.'],
    [{id: 'p2', state: 'exited'}, 'exited', 'p2 has ended; its output stays here.'],
    [{id: 'p3', state: 'stopped', code: -15}, 'stopped', 'p3 was stopped; its output stays here.'],
  ];
  for (const [info, state, ended] of cases) {
    assert.equal(stateText(info), state, JSON.stringify(info));
    if (ended) assert.equal(endedText(info), ended, JSON.stringify(info));
  }
});

test("a package's state: its error first, then whether and which version is installed", () => {
  const cases = [
    [{error: 'Skill package changed; review the current version', installed: true}, 'Skill package changed; review the current version'],
    [{installed: false, available: true}, 'not installed'],
    [{installed: false, available: false}, 'not available'],
    [{installed: true, installed_version: '0.1.0', version: '0.1.0'}, 'installed 0.1.0'],
    [{installed: true, installed_version: '0.1.0', version: '0.2.0', update_available: true}, 'installed 0.1.0; 0.2.0 is available'],
  ];
  for (const [view, words] of cases) assert.equal(packageState(view), words, JSON.stringify(view));
});

test('usage marks estimated counts, adds context and cost only when known, and words a window', () => {
  const base = {model: 'mock:script', turns: 2, prompt_tokens: 1200, completion_tokens: 34, cached_tokens: 0, total_tokens: 1234,
    model_calls: 3, tool_calls: 1, duplicate_tool_calls: 0, peak_prompt_tokens: 800, elapsed_ms: 1500, measured: true, context: null, cost: null};
  const rows = new Map(usageRows(base));
  assert.equal(rows.get('Tokens'), '1,234 (1,200 in, 34 out)');
  assert.equal(rows.get('Time'), '1.5 s');
  assert.equal(rows.has('Context'), false);
  assert.equal(rows.has('Cost'), false);
  const estimated = new Map(usageRows({...base, measured: false, context: [5000, 200000], cost: 0.01234}));
  assert.equal(estimated.get('Tokens'), '~1,234 (~1,200 in, ~34 out)');
  assert.equal(estimated.get('Context'), '5,000 of 200,000 tokens');
  assert.equal(estimated.get('Cost'), '~$0.0123');

  assert.equal(windowText({bucket: 'session', minutes: 300, used_percent: 42}), 'session: 42% used over 5 h');
  assert.equal(windowText({minutes: 30, used_percent: 7}), '7% used over 30 min');
  assert.equal(windowText({used_percent: 100}), '100% used');
});

test('placed steps keep their places from the top left; unplaced ones line up below', () => {
  const steps = [{id: 'a', action: {kind: 'agent'}}, {id: 'b', action: {kind: 'approval'}}, {id: 'c', action: {kind: 'agent'}}];
  const places = placesOf(steps, {version: 1, positions: {a: {x: 300, y: 120}, b: {x: 100, y: 220}}});
  assert.deepEqual(places.map(({id, x, y, placed}) => [id, x, y, placed]), [['a', 200, 0, true], ['b', 0, 100, true], ['c', 0, 164, false]]);
  const none = placesOf(steps, null);
  assert.deepEqual(none.map(({x, y}) => [x, y]), [[0, 0], [176, 0], [352, 0]]);
  const bad = placesOf([steps[0]], {positions: {a: {x: 'left', y: 3}}});
  assert.equal(bad[0].placed, false, 'a place that is not a number is no place');
});

test("a moved step is stored at its new place in the canvas's coordinates, the other placed steps where they were", () => {
  const steps = [{id: 'a', action: {kind: 'agent'}}, {id: 'b', action: {kind: 'approval'}}, {id: 'c', action: {kind: 'agent'}}];
  const places = placesOf(steps, {version: 1, positions: {a: {x: 300, y: 120}, b: {x: 100, y: 220}}});
  const cases = [
    ['a placed step moved', 'a', {x: 10, y: 20}, {a: {x: 110, y: 140}, b: {x: 100, y: 220}}],
    ['an unplaced step placed', 'c', {x: 50, y: 0}, {a: {x: 300, y: 120}, b: {x: 100, y: 220}, c: {x: 150, y: 120}}],
  ];
  for (const [name, moved, at, expected] of cases) assert.deepEqual(positionsAfterMove(places, moved, at), expected, name);
  const fresh = placesOf(steps, null);
  assert.deepEqual(positionsAfterMove(fresh, 'b', {x: 40, y: 60}), {b: {x: 40, y: 60}}, 'on an empty canvas only the moved step gets a place');
});

test('the computer picked for an agent stays picked through a redraw while it is offered', () => {
  const cases = [
    // where it is, the linked computers, the pick, the choices, the one shown
    ['', ['box', 'lab'], undefined, ['box', 'lab'], ''],
    ['', ['box', 'lab'], 'lab', ['box', 'lab'], 'lab'],
    ['box', ['box', 'lab'], '', ['box', 'lab'], ''],
    ['box', ['box', 'lab'], undefined, ['box', 'lab'], 'box'],
    ['gone', ['lab'], undefined, ['gone', 'lab'], 'gone'],
    ['', ['lab'], 'box', ['lab'], ''],
  ];
  for (const [at, names, picked, choices, value] of cases) {
    assert.deepEqual(moveChoices(at, names, picked), {choices, value}, JSON.stringify([at, names, picked]));
  }
});
