// The agents' talks, a part of the Agents view: the project's agents as
// contacts; for a chosen one, the lines of its turns that exchanged messages
// with other agents; and for a chosen pair, the messages between the two.
import {errorText, h, text} from './dom.js';

// The line's words with each named agent as a button that opens the talk.
export function lineParts(line, open) {
  const with_ = Array.isArray(line.with) ? line.with : [];
  const parts = Array.isArray(line.parts) ? line.parts : [{text: line.label}];
  return parts.map((part) => {
    if (typeof part.text === 'string') return part.text;
    const who = with_[part.with];
    if (!who) return '';
    return h('button', {type: 'button', class: 'talk-with', dataset: {agent: text(who.agent), failed: who.failed ? 'true' : 'false'}, onclick: () => open(who)}, text(who.name || who.agent));
  });
}

// While a message of the talk may still be answered, the other agent of
// that message is writing; `names` maps an agent to the name shown.
export function writingLine(messages, withList, names) {
  const open = (Array.isArray(messages) ? messages : []).findLast((message) => message?.pending);
  if (!open) return '';
  const other = (Array.isArray(withList) ? withList : []).find((one) => one?.agent !== open.author);
  if (!other) return '';
  return `${names.get(other.agent) ?? text(other.agent)} is writing…`;
}

export class AgentTalks {
  constructor(call, refOf) {
    this.call = call;
    this.refOf = refOf;
    this.agent = null;
    this.contacts = h('ul', {class: 'talk-contacts'});
    this.lines = h('ul', {class: 'talk-lines'});
    this.talkTitle = h('h4', {class: 'talk-title'});
    this.messages = h('ol', {class: 'talk-messages'});
    this.status = h('p', {class: 'talk-status', role: 'status'});
    this.node = h('div', {class: 'agent-talks'}, this.contacts, this.lines, this.talkTitle, this.messages, this.status);
  }

  projectId() {
    return text(this.refOf()?.location?.project);
  }

  async refresh() {
    try {
      const contacts = await this.call('agent_contacts', {project: this.projectId()});
      this.drawContacts(Array.isArray(contacts) ? contacts : []);
      if (this.agent) await this.showLines(this.agent);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  drawContacts(contacts) {
    this.contacts.replaceChildren(
      ...contacts.map((contact) =>
        h(
          'li',
          {class: 'talk-contact', dataset: {agent: text(contact.name), state: text(contact.state)}},
          h('button', {type: 'button', class: 'talk-contact-open', onclick: () => this.showLines(text(contact.name))}, text(contact.title) || text(contact.name)),
          h('span', {class: 'talk-contact-role tone-muted'}, text(contact.role)),
          h('span', {class: 'talk-contact-state tone-muted'}, text(contact.state)),
        ),
      ),
    );
    if (!contacts.length) this.status.textContent = 'No agents in this project yet, so no talks.';
  }

  async showLines(agent) {
    this.agent = agent;
    this.status.textContent = '';
    try {
      const lines = await this.call('exchange_lines', {project: this.projectId(), session: '', agent});
      const list = Array.isArray(lines) ? lines : [];
      this.lines.replaceChildren(
        ...list.map((line) =>
          h('li', {class: 'talk-line', dataset: {turn: text(line.turn), failed: line.failed ? 'true' : 'false'}}, ...lineParts(line, (who) => this.showTalk(agent, who))),
        ),
      );
      if (!list.length) this.status.textContent = `${agent} has exchanged no messages with other agents.`;
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  async showTalk(a, who) {
    this.status.textContent = '';
    try {
      const talk = await this.call('exchange_talk', {project: this.projectId(), a, b: text(who.agent)});
      const [first, second] = Array.isArray(talk?.with) ? talk.with : [];
      const name = (one, fallback) => text(one?.name) || fallback;
      this.talkTitle.textContent = `${name(first, a)} and ${name(second, text(who.agent))}`;
      const names = new Map((talk?.with ?? []).map((one) => [one.agent, name(one, one.agent)]));
      const messages = Array.isArray(talk?.messages) ? talk.messages : [];
      this.messages.replaceChildren(
        ...messages.map((message) =>
          h(
            'li',
            {class: 'talk-message', dataset: {author: text(message.author)}},
            h('span', {class: 'talk-author'}, names.get(message.author) ?? text(message.author)),
            h('span', {class: 'talk-text'}, message.failed ? 'Did not arrive' : text(message.text)),
          ),
        ),
      );
      if (!messages.length) this.status.textContent = 'These two agents have not talked yet.';
      else this.status.textContent = writingLine(messages, talk?.with, names);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }
}
