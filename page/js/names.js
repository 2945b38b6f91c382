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
  const form = (cls, label, method, params, {field = 'name', action = 'Rename'} = {}) => {
    const input = h('input', {class: `${cls}-${field}`, 'aria-label': label, placeholder: label, required: true});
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
    form('rename-chat', 'Chat title', 'rename_session', (title, summary) => ({id: String(summary?.session?.id ?? ''), title})),
    form('rename-project', 'Project name', 'rename_project', (name, summary) => ({id: String(summary?.project?.id ?? ''), name})),
    form('project-folder', 'Project folder, its full path', 'project_folder', (path, summary) => ({id: String(summary?.project?.id ?? ''), path}), {
      field: 'path',
      action: 'Set folder',
    }),
    folderNow,
    status,
  );
}
