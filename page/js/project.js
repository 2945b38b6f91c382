import {errorText} from './dom.js';

// A resource call on the project in front of the person, as the views make
// them: refOf() gives the project's reference, or null when none is open.
export function projectCaller(call, refOf) {
  return (kind, input) => {
    const ref = refOf();
    if (!ref) return Promise.reject(new Error('No project is open.'));
    return call('resource', {ref, operation: {kind, input}});
  };
}

// Runs `read` once at a time: a change that comes while it runs asks for
// one more run after it.
export function coalesced(read) {
  let running = null;
  let again = false;
  const run = () => {
    if (running) {
      again = true;
      return running;
    }
    running = Promise.resolve()
      .then(read)
      .finally(() => {
        running = null;
        if (again) {
          again = false;
          run();
        }
      });
    return running;
  };
  return run;
}

// A change the person asked for: a refusal is the host's sentence on
// `status`, cleared by a success, and `after` runs however it ended (its
// effect also comes back as an orchestrator event).
export function reported(change, status, after) {
  return change
    .then(() => {
      status.textContent = '';
      return true;
    })
    .catch((error) => {
      status.textContent = errorText(error);
      return false;
    })
    .finally(after);
}

const FOLDER_METHOD = 'devirir.folder';

// A project made without a folder gets one the first time the person asks
// for work in it: the desktop makes it (under Documents, named after the
// project) and the host records it, before the message goes. `hereOf` gives
// this runtime's reference of the project in front of the person, or null
// (none open, or a chat another computer holds, whose folder is that
// computer's); `applySummary` shows the host's answer. A failure is thrown in
// words, and the next message asks again.
export function folderOnFirstWork(call, {hereOf, summaryOf, applySummary}) {
  const settled = new Set();
  const asking = new Map();
  const give = async (ref, project) => {
    const name = String(project.name ?? '');
    const rows = await call('projects', {});
    const row = (Array.isArray(rows) ? rows : []).find((one) => one?.id === project.id);
    // A project the list leaves out is another's part, which works in its folder.
    if (!row || (typeof row.workspace === 'string' && row.workspace !== '')) return;
    let path;
    try {
      const answer = await call('resource', {
        ref: {...ref, kind: 'extension', id: FOLDER_METHOD},
        operation: {kind: 'extension', input: {name: FOLDER_METHOD, params: {name}}},
      });
      path = answer?.path;
    } catch (error) {
      throw new Error(`No folder could be made for the project ${name}: ${errorText(error)}`);
    }
    if (typeof path !== 'string' || path === '') throw new Error(`No folder could be made for the project ${name}.`);
    try {
      applySummary(await call('project_folder', {id: project.id, path}));
    } catch (error) {
      throw new Error(`${path} could not become the folder of the project ${name}: ${errorText(error)}`);
    }
  };
  return async () => {
    const ref = hereOf();
    const project = summaryOf()?.project;
    if (!ref || typeof project?.id !== 'string' || settled.has(project.id)) return;
    if (!asking.has(project.id)) {
      const asked = give(ref, project)
        .then(() => settled.add(project.id))
        .finally(() => asking.delete(project.id));
      asking.set(project.id, asked);
    }
    await asking.get(project.id);
  };
}
