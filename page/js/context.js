// What went into the model's context for the current chat's last turn: each
// section with its tokens, the whole against the budget, and what was kept
// out. It is read again each time the person opens it, since every turn
// makes a new one.
import {count, errorText, h} from './dom.js';

const tokens = (value) => `${count(value, '?')} tokens`;

// The parts shown for one context view as the host answers it.
export function contextParts(view) {
  const included = Array.isArray(view?.included) ? view.included : [];
  const excluded = Array.isArray(view?.excluded) ? view.excluded : [];
  const preview = view?.source === 'preview';
  return [
    h(
      'p',
      {class: 'context-total'},
      `${preview ? 'The next request' : 'The last request'}, step ${view?.step ?? 0}: ${tokens(view?.total)} of a budget of ${tokens(view?.budget)}`,
    ),
    h(
      'ul',
      {class: 'context-included'},
      included.map((section) =>
        h(
          'li',
          {class: 'context-section', dataset: {key: String(section.key ?? '')}, title: String(section.about ?? '')},
          h('span', {class: 'context-label'}, String(section.label ?? '')),
          ' ',
          h('span', {class: 'context-tokens'}, tokens(section.tokens)),
        ),
      ),
    ),
    excluded.length ? h('h4', {}, 'Kept out') : null,
    h(
      'ul',
      {class: 'context-excluded'},
      excluded.map((part) =>
        h(
          'li',
          {},
          h('span', {class: 'context-label'}, String(part.label ?? '')),
          `: ${String(part.detail ?? '')}`,
          Number.isFinite(part.tokens) ? ` (${tokens(part.tokens)})` : null,
        ),
      ),
    ),
  ];
}

export function contextPanel(call) {
  const body = h('div', {class: 'context-body'});
  const read = async () => {
    body.replaceChildren();
    try {
      body.replaceChildren(...contextParts(await call('context', {})));
    } catch (error) {
      body.replaceChildren(h('p', {class: 'context-status', role: 'alert'}, errorText(error)));
    }
  };
  return h('details', {class: 'chat-context', ontoggle: (event) => event.target.open && read()}, h('summary', {}, 'Context'), body);
}
