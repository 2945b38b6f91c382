// Renaming the chat in front of the person and its project, and giving the
// project its folder, from beside the views. Each answers the chat's
// summary, which the workspace then shows.
import {errorText, h} from './dom.js';

// refOf gives the reference of the project in front of the person, whose
// folder is shown while the forms are open.
export function renameForms(call, summaryOf, applySummary, refOf = () => null) {
  const status = h('p', {class: 'rename-status', role: 'alert'});
  const folderNow = h('p', {class: 'project-folder-now'});
  const showFolder = async () => {
    const ref = refOf();
    if (!ref) return;
    try {
      const answer = await call('resource', {ref, operation: {kind: 'workspace', input: null}});
      folderNow.textContent = `Folder: ${answer?.path ?? ''}`;
    } catch (error) {
      folderNow.textContent = errorText(error);
    }
  };
  // done(value, summary): what the form says once its change is made.
  const form = (cls, label, method, params, {field = 'name', action = 'Rename', done = () => ''} = {}) => {
    const input = h('input', {class: `${cls}-${field}`, 'aria-label': label, placeholder: label, required: true});
    return h(
      'form',
      {
        class: `inline-form ${cls}`,
        onsubmit: async (event) => {
          event.preventDefault();
          status.textContent = '';
          try {
            const value = input.value.trim();
            const summary = await call(method, params(value, summaryOf()));
            applySummary(summary);
            input.value = '';
            status.textContent = done(value, summary);
            if (method === 'project_folder') await showFolder();
          } catch (error) {
            status.textContent = errorText(error);
          }
        },
      },
      input,
      h('button', {type: 'submit'}, action),
    );
  };
  return h(
    'details',
    {class: 'rename', ontoggle: (event) => event.target.open && showFolder()},
    h('summary', {}, 'Rename'),
    form('rename-chat', 'Chat title', 'rename_session', (title, summary) => ({id: String(summary?.session?.id ?? ''), title}), {
      done: (title, summary) => `Chat renamed to “${summary?.session?.title ?? title}”.`,
    }),
    form('rename-project', 'Project name', 'rename_project', (name, summary) => ({id: String(summary?.project?.id ?? ''), name}), {
      done: (name, summary) => `Project renamed to “${summary?.project?.name ?? name}”.`,
    }),
    form('project-folder', 'Project folder, its full path', 'project_folder', (path, summary) => ({id: String(summary?.project?.id ?? ''), path}), {
      field: 'path',
      action: 'Set folder',
    }),
    folderNow,
    status,
  );
}
