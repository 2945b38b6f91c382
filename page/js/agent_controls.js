// What the person does with one agent from the side panel: pause or resume
// it, end it for good, or send it a message. Each asks the host on the
// project's reference and then has the panel read the agents again; a
// refusal is shown in the panel's status line as the host words it.
import {errorText, h} from './dom.js';

export function agentControls(agent, {call, ref, changed, status}) {
  const name = String(agent.name ?? '');
  const run = (kind, input) =>
    call('resource', {ref: ref(), operation: {kind, input: {agent: name, ...input}}})
      .then(() => {
        changed();
        return true;
      })
      .catch((error) => {
        status.textContent = errorText(error);
        return false;
      });
  if (agent.state === 'terminated') return null;
  const suspended = agent.state === 'suspended';
  const text = h('input', {class: 'agent-message-text', placeholder: `Message ${name}`, 'aria-label': `Message ${name}`, required: true});
  return h(
    'span',
    {class: 'agent-controls'},
    suspended
      ? h('button', {type: 'button', class: 'agent-resume', onclick: () => run('resume_agent', {})}, 'Resume')
      : h('button', {type: 'button', class: 'agent-pause', onclick: () => run('suspend_agent', {})}, 'Pause'),
    h('button', {type: 'button', class: 'agent-end', onclick: () => run('terminate_agent', {})}, 'End'),
    h(
      'form',
      {
        class: 'inline-form agent-message',
        onsubmit: (event) => {
          event.preventDefault();
          run('message_agent', {text: text.value}).then((ok) => ok && event.target.reset());
        },
      },
      text,
      h('button', {type: 'submit'}, 'Message'),
    ),
  );
}
