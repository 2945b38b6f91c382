// The change between two texts as lines the page draws itself: added,
// removed and context, unchanged stretches folded to a few lines of context
// and a long change cut with a line that says how much is left out.
import {h} from './dom.js';

export const CONTEXT_LINES = 3;
export const SHOWN_LINES = 400;
// Past this many lines on both sides the table of common runs would be too
// big for a page; the change is then shown as all removed and all added.
const TABLE_CELLS = 4_000_000;

const splitLines = (text) => {
  if (text === '') return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
};

// [{op: 'same' | 'add' | 'remove', text}] turning `before` into `after`.
export function diffLines(before, after) {
  const a = splitLines(String(before ?? ''));
  const b = splitLines(String(after ?? ''));
  // The common head and tail need no table.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head += 1;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail += 1;
  const midA = a.slice(head, a.length - tail);
  const midB = b.slice(head, b.length - tail);
  const out = a.slice(0, head).map((text) => ({op: 'same', text}));
  if ((midA.length + 1) * (midB.length + 1) > TABLE_CELLS) {
    out.push(...midA.map((text) => ({op: 'remove', text})), ...midB.map((text) => ({op: 'add', text})));
  } else {
    // Longest common subsequence, read forwards.
    const n = midA.length;
    const m = midB.length;
    const width = m + 1;
    const table = new Uint32Array((n + 1) * width);
    for (let i = n - 1; i >= 0; i -= 1) {
      for (let j = m - 1; j >= 0; j -= 1) {
        table[i * width + j] =
          midA[i] === midB[j] ? table[(i + 1) * width + j + 1] + 1 : Math.max(table[(i + 1) * width + j], table[i * width + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (midA[i] === midB[j]) {
        out.push({op: 'same', text: midA[i]});
        i += 1;
        j += 1;
      } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
        out.push({op: 'remove', text: midA[i]});
        i += 1;
      } else {
        out.push({op: 'add', text: midB[j]});
        j += 1;
      }
    }
    while (i < n) out.push({op: 'remove', text: midA[i++]});
    while (j < m) out.push({op: 'add', text: midB[j++]});
  }
  out.push(...a.slice(a.length - tail).map((text) => ({op: 'same', text})));
  return out;
}

// The lines to show: changes with `context` lines around them, each folded
// stretch as {op: 'fold', count}; at most `most` lines, then {op: 'cut', count}.
export function shownLines(lines, {context = CONTEXT_LINES, most = SHOWN_LINES} = {}) {
  const near = new Uint8Array(lines.length);
  lines.forEach((line, index) => {
    if (line.op === 'same') return;
    for (let k = Math.max(0, index - context); k <= Math.min(lines.length - 1, index + context); k += 1) near[k] = 1;
  });
  const shown = [];
  let folded = 0;
  for (let index = 0; index < lines.length; index += 1) {
    if (near[index]) {
      if (folded) shown.push({op: 'fold', count: folded});
      folded = 0;
      shown.push(lines[index]);
    } else {
      folded += 1;
    }
  }
  if (folded && shown.length) shown.push({op: 'fold', count: folded});
  const drawn = shown.filter((line) => line.op !== 'fold');
  if (drawn.length <= most) return shown;
  // Cut after `most` text lines; say how many changed lines are left out.
  let kept = 0;
  let at = 0;
  while (at < shown.length && kept < most) {
    if (shown[at].op !== 'fold') kept += 1;
    at += 1;
  }
  const left = shown.slice(at).filter((line) => line.op === 'add' || line.op === 'remove').length;
  return [...shown.slice(0, at), {op: 'cut', count: left}];
}

const MARK = {same: ' ', add: '+', remove: '-'};

export function renderDiff(before, after, options) {
  const lines = diffLines(before, after);
  if (!lines.some((line) => line.op !== 'same')) return h('p', {class: 'diff-none tone-muted'}, 'No change in the text.');
  return h(
    'ol',
    {class: 'diff'},
    shownLines(lines, options).map((line) => {
      if (line.op === 'fold') return h('li', {class: 'diff-fold'}, `… ${line.count} unchanged line${line.count === 1 ? '' : 's'}`);
      if (line.op === 'cut') return h('li', {class: 'diff-cut'}, `… ${line.count} more changed line${line.count === 1 ? '' : 's'} left out`);
      return h('li', {class: `diff-${line.op}`}, `${MARK[line.op]} ${line.text}`);
    }),
  );
}
