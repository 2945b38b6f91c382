import {test} from 'node:test';
import assert from 'node:assert/strict';

import {withdrawText} from '../js/turn.js';

test('a withdrawn reply leaves the text shown before it', () => {
  const cases = [
    ['Looking. Half a rep', 'Half a rep', 'Looking. '],
    ['Done. Done.', 'Done.', 'Done. '],
    ['Looking.', 'Elsewhere', 'Looking.'],
    ['Looking.', '', 'Looking.'],
    ['abc', 'abc', ''],
  ];
  for (const [shown, withdrawn, left] of cases) assert.equal(withdrawText(shown, withdrawn), left, `${shown} - ${withdrawn}`);
});
