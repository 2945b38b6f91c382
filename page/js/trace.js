// The trace of one of the chat's turns, opened under the turn: its entries
// as the host words them, and each call of it opened on its detail, with
// what the store kept of it.
import {append, clear, errorText, h, text} from './dom.js';
import {storedCall} from './calls.js';

export function traceButton(call, index, refOf = () => null) {
  const root = h('div', {class: 'turn-trace'});
  const toggle = h(
    'button',
    {
      type: 'button',
      class: 'turn-trace-open',
      onclick: async () => {
        if (root.childElementCount) {
          root.replaceChildren();
          return;
        }
        root.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the trace…'));
        try {
          const trace = await call('trace', {index});
          const entries = Array.isArray(trace?.entries) ? trace.entries : [];
          const detail = h('div', {class: 'call-detail'});
          root.replaceChildren(
            h(
              'ol',
              {class: 'trace-lines'},
              entries.map((entry) =>
                h(
                  'li',
                  {class: `tone-${text(entry.tone) || 'normal'}`},
                  entry.kind === 'tool_call' && Number.isSafeInteger(entry.call)
                    ? h('button', {type: 'button', class: 'call-open', onclick: () => showCall(call, index, entry.call, detail, refOf)}, text(entry.text))
                    : text(entry.text),
                ),
              ),
            ),
            detail,
          );
        } catch (error) {
          root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
        }
      },
    },
    'Trace',
  );
  return [toggle, root];
}

async function showCall(call, index, n, root, refOf) {
  root.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the call…'));
  try {
    const answer = await call('call', {index, n});
    append(clear(root), [h('pre', {class: 'call-json'}, JSON.stringify(answer?.call ?? answer, null, 2)), storedCall(call, refOf, answer)]);
  } catch (error) {
    root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
  }
}
