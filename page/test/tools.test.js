import {test} from 'node:test';
import assert from 'node:assert/strict';

import {runInput, runLine} from '../js/tools.js';
import {threadLine} from '../js/agent_controls.js';
import {writingLine} from '../js/talks.js';

test("a run's input box: empty is no input, JSON is the input, anything else is refused before the host is asked", () => {
  const cases = [
    ['', {input: null}],
    ['   \n', {input: null}],
    ['{"path": "."}', {input: {path: '.'}}],
    [' 3 ', {input: 3}],
    ['null', {input: null}],
  ];
  for (const [written, want] of cases) assert.deepEqual(runInput(written), want, written);
  assert.match(runInput('{path: .}').error, /^The input is not JSON: /);
});

test("a run's line says whether it ran, waits or failed", () => {
  const cases = [
    [{action: 'files.list', status: 'ok'}, 'files.list ran.'],
    [{action: 'files.write', status: 'pending_approval'}, 'files.write waits for your approval.'],
    [{action: 'files.read', status: 'failed', error: 'no file `x`'}, 'files.read failed: no file `x`'],
    [{action: 'files.read', status: 'failed'}, 'files.read failed.'],
    [{action: 'x.y', status: 'denied'}, 'x.y: denied'],
  ];
  for (const [invocation, want] of cases) assert.equal(runLine(invocation), want);
});

test("an agent's conversation reads as its title, turns and what it does", () => {
  const cases = [
    [{id: 'c1', title: 'Notes', turns: 2}, 'Notes · 2 turns'],
    [{id: 'c2', title: '', turns: 1, default: true}, 'Own conversation · 1 turn'],
    [{id: 'c3', title: '', turns: 0, running: 't1'}, 'Untitled chat · 0 turns · working'],
    [{id: 'c4', title: 'Q', turns: 3, running: 't2', asking: true}, 'Q · 3 turns · asking'],
  ];
  for (const [thread, want] of cases) assert.equal(threadLine(thread), want);
});

test('a talk with a message that may still be answered shows the other agent writing', () => {
  const withList = [{agent: 'a1', name: 'helper'}, {agent: 'a2', name: 'scout'}];
  const names = new Map(withList.map((one) => [one.agent, one.name]));
  const cases = [
    [[{author: 'a1', text: 'brief', pending: true}], 'scout is writing…'],
    [[{author: 'a1', text: 'brief', pending: true}, {author: 'a2', text: 'asks back', pending: true}], 'helper is writing…'],
    [[{author: 'a1', text: 'brief'}, {author: 'a2', text: 'done'}], ''],
    [[], ''],
  ];
  for (const [messages, want] of cases) assert.equal(writingLine(messages, withList, names), want);
});
