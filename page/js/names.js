// Renaming the chat in front of the person and its project, from beside the
// views. Each answers the chat's summary, which the workspace then shows.
import {errorText, h} from './dom.js';

export function renameForms(call, summaryOf, applySummary) {
  const status = h('p', {class: 'rename-status', role: 'alert'});
  const form = (cls, label, method, params) => {
    const input = h('input', {class: `${cls}-name`, 'aria-label': label, placeholder: label, required: true});
    return h(
      'form',
      {
        class: `inline-form ${cls}`,
        onsubmit: async (event) => {
          event.preventDefault();
          status.textContent = '';
          try {
            applySummary(await call(method, params(input.value.trim(), summaryOf())));
            input.value = '';
          } catch (error) {
            status.textContent = errorText(error);
          }
        },
      },
      input,
      h('button', {type: 'submit'}, 'Rename'),
    );
  };
  return h(
    'details',
    {class: 'rename'},
    h('summary', {}, 'Rename'),
    form('rename-chat', 'Chat title', 'rename_session', (title, summary) => ({id: String(summary?.session?.id ?? ''), title})),
    form('rename-project', 'Project name', 'rename_project', (name, summary) => ({id: String(summary?.project?.id ?? ''), name})),
    status,
  );
}
