// The page's own diff of two texts.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {diffLines, shownLines} from '../js/diff.js';

const ops = (lines) => lines.map((line) => (line.op === 'fold' || line.op === 'cut' ? `${line.op} ${line.count}` : `${line.op} ${line.text}`));

test('lines added, removed and kept between two texts', () => {
  const cases = [
    ['a new file', '', 'one\ntwo\n', ['add one', 'add two']],
    ['a file emptied', 'one\n', '', ['remove one']],
    ['one line changed', 'one\ntwo\nthree\n', 'one\nTWO\nthree\n', ['same one', 'remove two', 'add TWO', 'same three']],
    ['a line put in the middle', 'a\nc\n', 'a\nb\nc\n', ['same a', 'add b', 'same c']],
    ['no final newline either side', 'a\nb', 'a\nc', ['same a', 'remove b', 'add c']],
    ['lines moved', 'x\ny\nz\n', 'z\nx\ny\n', ['add z', 'same x', 'same y', 'remove z']],
  ];
  for (const [what, before, after, want] of cases) assert.deepEqual(ops(diffLines(before, after)), want, what);
});

test('unchanged stretches fold to their context and a long change is cut with what is left out', () => {
  const before = Array.from({length: 20}, (_, i) => `line ${i}`).join('\n');
  const after = before.replace('line 10', 'LINE 10');
  assert.deepEqual(ops(shownLines(diffLines(before, after), {context: 2})), [
    'fold 8', 'same line 8', 'same line 9', 'remove line 10', 'add LINE 10', 'same line 11', 'same line 12', 'fold 7',
  ]);

  const many = Array.from({length: 50}, (_, i) => `new ${i}`).join('\n');
  const cut = shownLines(diffLines('', many), {most: 10});
  assert.equal(cut.length, 11);
  assert.deepEqual(ops(cut.slice(-2)), ['add new 9', 'cut 40']);
});
