// What the person does with one agent from the side panel: pause or resume
// it, end it for good, or send it a message. Each asks the host on the
// project's reference and then has the panel read the agents again; a
// refusal is shown in the panel's status line as the host words it. The
// agent's conversations open below it, with a new one started there.
import {errorText, h, text} from './dom.js';

// The agents whose conversations are open: the panel draws its agents anew
// on every change, and an open list stays open through that.
const conversationsOpen = new Set();
// What the last message sent to each agent became, shown beside its field
// through those redraws, which clear the panel's status line.
const messageSaid = new Map();

// Where a message the host took went: into the turn the agent is working
// on, or to its inbox for its next turn.
function sentWords(name, answer) {
  return answer?.delivered === true
    ? `Sent to ${name}, into the turn it is working on.`
    : `Sent to ${name}; it reads it when it next works.`;
}

export function threadLine(thread) {
  const parts = [text(thread?.title) || (thread?.default ? 'Own conversation' : 'Untitled chat')];
  const turns = Number(thread?.turns) || 0;
  parts.push(`${turns} ${turns === 1 ? 'turn' : 'turns'}`);
  if (thread?.asking) parts.push('asking');
  else if (thread?.running) parts.push('working');
  return parts.join(' · ');
}

function agentConversations(name, {call, ref, status}) {
  const ask = (kind) => call('resource', {ref: ref(), operation: {kind, input: {agent: name}}});
  const list = h('ul', {class: 'agent-conversations', hidden: true});
  const read = async () => {
    try {
      const threads = await ask('agent_conversations');
      const shown = Array.isArray(threads) ? threads : [];
      list.replaceChildren(
        ...(shown.length
          ? shown.map((thread) => h('li', {class: 'agent-conversation', dataset: {id: text(thread?.id)}}, threadLine(thread)))
          : [h('li', {class: 'tone-muted'}, 'No conversations yet.')]),
      );
    } catch (error) {
      list.replaceChildren(h('li', {class: 'tone-error'}, errorText(error)));
    }
  };
  const toggle = () => {
    if (conversationsOpen.has(name)) {
      conversationsOpen.delete(name);
      list.hidden = true;
      return;
    }
    conversationsOpen.add(name);
    list.hidden = false;
    read();
  };
  const start = async () => {
    try {
      await ask('agent_conversation_start');
      conversationsOpen.add(name);
      list.hidden = false;
      await read();
    } catch (error) {
      status.textContent = errorText(error);
    }
  };
  if (conversationsOpen.has(name)) {
    list.hidden = false;
    read();
  }
  return [
    h('button', {type: 'button', class: 'agent-conversations-open', onclick: toggle}, 'Conversations'),
    h('button', {type: 'button', class: 'agent-conversation-start', onclick: start}, 'New conversation'),
    list,
  ];
}

export function agentControls(agent, {call, ref, changed, status}) {
  const name = String(agent.name ?? '');
  // The host's answer, or null after a refusal (said in the status line).
  const run = (kind, input) =>
    call('resource', {ref: ref(), operation: {kind, input: {agent: name, ...input}}})
      .then((answer) => {
        changed();
        return answer ?? {};
      })
      .catch((error) => {
        status.textContent = errorText(error);
        return null;
      });
  if (agent.state === 'terminated') return null;
  const suspended = agent.state === 'suspended';
  const text = h('input', {class: 'agent-message-text', placeholder: `Message ${name}`, 'aria-label': `Message ${name}`, required: true, dataset: {keep: `message:${name}`}});
  const said = h('span', {class: 'agent-message-said tone-muted', role: 'status'}, messageSaid.get(name) ?? '');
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
          messageSaid.delete(name);
          said.textContent = '';
          run('message_agent', {text: text.value}).then((answer) => {
            if (!answer) return;
            messageSaid.set(name, sentWords(name, answer));
            said.textContent = messageSaid.get(name);
            event.target.reset();
          });
        },
      },
      text,
      h('button', {type: 'submit'}, 'Message'),
      said,
    ),
    ...agentConversations(name, {call, ref, status}),
  );
}
