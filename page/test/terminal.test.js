// Where a "term" event's output goes on a screen that has drawn up to an
// offset: drawn, skipped as already drawn, or a gap to read back; and which
// Terminal an event is about.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {placeOutput, sameTerminal} from '../js/terminal.js';

test('a piece is drawn, skipped or read back by its offsets', () => {
  const cases = [
    {name: 'right after what is drawn', drawn: 3, event: {cursor: 6, data: 'abc'}, want: {data: 'abc', cursor: 6}},
    {name: 'already drawn', drawn: 6, event: {cursor: 6, data: 'abc'}, want: {skip: true}},
    {name: 'after a gap', drawn: 2, event: {cursor: 6, data: 'abc'}, want: {gap: true}},
    {name: 'overlapping: only the new tail', drawn: 4, event: {cursor: 6, data: 'abc'}, want: {data: 'bc', cursor: 6}},
    {name: 'bytes, not characters, count', drawn: 0, event: {cursor: 3, data: 'é!'}, want: {data: 'é!', cursor: 3}},
    {name: 'an overlap inside a character reads back', drawn: 1, event: {cursor: 3, data: 'é!'}, want: {gap: true}},
  ];
  for (const c of cases) assert.deepEqual(placeOutput(c.drawn, c.event), c.want, c.name);
});

test("an event is the opened Terminal's by its route, or by its id when it has none", () => {
  const at = (runtime) => ({runtime, project: 'p1', session: 's1'});
  const routed = (route, id = 'term-1') => ({location: at('rt'), kind: 'terminal', id, authority: {route}});
  const chats = (id, runtime = 'rt') => ({location: at(runtime), kind: 'terminal', id});
  const cases = [
    {name: 'the same route', mine: routed('r1'), ref: routed('r1', 'term-2'), want: true},
    {name: 'another route', mine: routed('r1'), ref: routed('r2'), want: false},
    {name: "a chat's Terminal of the routed one's id", mine: routed('r1'), ref: chats('term-1'), want: false},
    {name: "a chat's Terminal by its id", mine: chats('term-1'), ref: chats('term-1'), want: true},
    {name: "another chat's Terminal", mine: chats('term-1'), ref: chats('term-2'), want: false},
    {name: 'a route to a Terminal of that id', mine: chats('term-1'), ref: routed('r1'), want: false},
    {name: 'the id on another runtime', mine: chats('term-1'), ref: chats('term-1', 'other'), want: false},
    {name: 'nothing opened', mine: null, ref: chats('term-1'), want: false},
    {name: 'an event without a reference', mine: chats('term-1'), ref: undefined, want: false},
  ];
  for (const c of cases) assert.equal(sameTerminal(c.mine, c.ref), c.want, c.name);
});
