// Where a "term" event's output goes on a screen that has drawn up to an
// offset: drawn, skipped as already drawn, or a gap to read back.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {placeOutput} from '../js/terminal.js';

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
