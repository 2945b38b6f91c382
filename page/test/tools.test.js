import {test} from 'node:test';
import assert from 'node:assert/strict';

import {runInput, runLine} from '../js/tools.js';
import {threadLine} from '../js/agent_controls.js';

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
    [{id: 'c3', title: '', turns: 0, running: 't1'}, 'c3 · 0 turns · working'],
    [{id: 'c4', title: 'Q', turns: 3, running: 't2', asking: true}, 'Q · 3 turns · asking'],
  ];
  for (const [thread, want] of cases) assert.equal(threadLine(thread), want);
});
