import {test} from 'node:test';
import assert from 'node:assert/strict';

import {shownAnswer, withdrawText} from '../js/turn.js';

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

test('a played-out mock script says so; every other answer is shown as it is', () => {
  const played = 'The mock script has played to its end; restart the program to play it again.';
  const cases = [
    ['(the mock script is finished)', played],
    [' (the mock script is finished)\n', played],
    ['Saved packing.md.', 'Saved packing.md.'],
    ['Quoting it: (the mock script is finished)', 'Quoting it: (the mock script is finished)'],
  ];
  for (const [answer, shown] of cases) assert.equal(shownAnswer(answer), shown, answer);
});
