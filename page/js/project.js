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
