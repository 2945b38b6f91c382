// Draws the report a chat command answers with: a title and its blocks,
// each tone as a class. Every text is a text node.
import {h} from './dom.js';

const toneClass = (tone) => `tone-${typeof tone === 'string' ? tone : 'normal'}`;

// An action's command may end in a placeholder ("/resume <id>") the person
// fills in: only the text before its "<" is run.
export const actionLine = (command) => {
  const line = String(command ?? '');
  const at = line.indexOf('<');
  return at < 0 ? line : line.slice(0, at);
};

// A token count as the host writes one: up to 999 as it is, then thousands
// with one decimal below 10k ("2.3k") and none from there ("12k"). The host
// rounds the quotient's exact binary value, a true half to the even digit;
// toFixed takes a true half up, so those halves are rounded here.
export const tokenCount = (value) => {
  const count = Math.max(0, Math.trunc(Number(value) || 0));
  if (count < 1000) return String(count);
  const digits = count < 10000 ? 1 : 0;
  // Only x.25 and x.75 (one decimal) and x.5 (none) are halves exactly.
  const half = digits === 1 ? count % 500 === 250 : count % 1000 === 500;
  if (half && Number.isSafeInteger(count)) {
    const down = Math.floor(count / 10 ** (3 - digits));
    return `${((down % 2 === 0 ? down : down + 1) / 10 ** digits).toFixed(digits)}k`;
  }
  return `${(count / 1000).toFixed(digits)}k`;
};

// The share a meter fills, in percent: capped at 100, 0 of no total.
export const meterPercent = (used, total) => (total > 0 ? Math.min(100, (used / total) * 100) : 0);

// onCommand(line) runs a command line the report offers (rows, buttons).
export function renderReport(report, onCommand) {
  const node = h('section', {class: 'report'});
  if (typeof report?.title === 'string') node.append(h('h3', {class: 'report-title'}, report.title));
  for (const block of Array.isArray(report?.blocks) ? report.blocks : []) {
    node.append(renderBlock(block, onCommand));
  }
  return node;
}

function renderBlock(block, onCommand) {
  switch (block?.type) {
    case 'heading':
      return h('h4', {class: 'block-heading'}, String(block.text ?? ''));
    case 'text':
      return h('p', {class: `block-text ${toneClass(block.tone)}`}, String(block.text ?? ''));
    case 'code':
      return h('pre', {class: 'block-code'}, String(block.text ?? ''));
    case 'fields':
      return h(
        'dl',
        {class: 'block-fields'},
        (block.fields ?? []).map((field) => [
          h('dt', {}, String(field.label ?? '')),
          h('dd', {class: toneClass(field.tone)}, String(field.value ?? '')),
        ]),
      );
    case 'table':
      return renderTable(block, onCommand);
    case 'meter': {
      const used = Number(block.used) || 0;
      const total = Number(block.total) || 0;
      return h(
        'div',
        {class: 'block-meter'},
        h('span', {}, String(block.label ?? '')),
        h('meter', {min: 0, max: 100, value: meterPercent(used, total)}),
        h('span', {}, `${tokenCount(used)} of ${tokenCount(total)}`),
      );
    }
    case 'actions':
      return h(
        'div',
        {class: 'block-actions'},
        (block.actions ?? []).map((action) =>
          h('button', {type: 'button', onclick: () => onCommand(actionLine(action.command))}, String(action.label ?? '')),
        ),
      );
    default:
      return h('p', {class: 'block-text tone-muted'}, JSON.stringify(block));
  }
}

function renderTable(block, onCommand) {
  const columns = block.columns ?? [];
  const align = (i) => (columns[i]?.align === 'right' ? 'align-right' : 'align-left');
  // A header row only when some column has a title.
  const titled = columns.some((column) => typeof column?.title === 'string' && column.title !== '');
  return h(
    'table',
    {class: 'block-table'},
    titled ? h('thead', {}, h('tr', {}, columns.map((column, i) => h('th', {class: align(i)}, String(column.title ?? ''))))) : null,
    h(
      'tbody',
      {},
      (block.rows ?? []).map((row) =>
        h(
          'tr',
          {class: `${toneClass(row.tone)}${row.command ? ' runs-command' : ''}`, ...(row.command ? chosenBy(String(row.command), onCommand) : {})},
          (row.cells ?? []).map((cell, i) => h('td', {class: `${align(i)} ${toneClass(cell.tone)}`}, String(cell.text ?? ''))),
        ),
      ),
    ),
  );
}

// A row that runs a line is chosen as a button is: with the pointer, or
// reached with Tab and pressed with Enter or Space, and it says it is one.
function chosenBy(line, onCommand) {
  return {
    role: 'button',
    tabindex: 0,
    onclick: () => onCommand(line),
    onkeydown: (event) => {
      if ((event.key !== 'Enter' && event.key !== ' ') || event.ctrlKey || event.altKey || event.metaKey) return;
      // Space would scroll the transcript; a key held down runs the line once.
      event.preventDefault();
      if (!event.repeat) onCommand(line);
    },
  };
}
