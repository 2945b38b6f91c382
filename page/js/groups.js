// Group chats: a named set of live agents, of any of this computer's
// projects, sharing one list of messages. A group is made from the agents
// ticked, renamed or given other members, and deleted; the person posts to
// it and the members the host asks answer in the list as they write. The
// host says a group changed with the page event "qiv:group" {id}, so the
// list and the open group are read again then, and nothing is polled.
import {append, clear, errorText, h, text} from './dom.js';
import {coalesced} from './project.js';

// A member's key, the same the host keeps a group's threads under.
export function memberKey(member) {
  return `${text(member?.project)}/${text(member?.agent)}`;
}

// Who wrote a message: the person for one without a sender, else the
// member by its name in `names` (key -> name), or its agent when that
// agent is no longer listed.
export function speakerOf(message, names) {
  if (!message?.from) return 'You';
  return names.get(memberKey(message.from)) ?? text(message.from.agent);
}

// The line of a group in the list: its members, or the sentence saying none
// is live, and the last message's text.
export function groupLine(summary, names) {
  const members = Array.isArray(summary?.members) ? summary.members : [];
  const who = members.length ? members.map((one) => names.get(memberKey(one)) ?? text(one.agent)).join(', ') : 'no live agents';
  const last = summary?.last ? ` · ${speakerOf(summary.last, names)}: ${text(summary.last.text)}` : '';
  return `${who}${last}`;
}

export const NO_LIVE_MEMBERS =
  "None of this group's agents is live any more: tick two or more agents and save, or delete the group.";

export class GroupsView {
  constructor(root, call) {
    this.root = root;
    this.call = call;
    this.groups = [];          // the host's summaries, newest first
    this.agents = [];          // the live agents of every project, as the host lists them
    this.names = new Map();    // member key -> the agent's name, with its project's
    this.ticked = new Set();   // member keys ticked in the form
    this.open = null;          // the id of the group shown
    this.name = h('input', {class: 'group-name', 'aria-label': 'Group name'});
    this.list = h('ul', {class: 'group-list'});
    this.empty = h('p', {class: 'tone-muted group-empty'}, 'No group chats yet: name one, tick two or more agents and make it.');
    this.choices = h('ul', {class: 'group-choices'});
    this.status = h('div', {class: 'group-status', role: 'status'});
    this.title = h('h3', {}, 'New group');
    this.none = h('p', {class: 'tone-warning group-none', hidden: true}, NO_LIVE_MEMBERS);
    this.messages = h('ol', {class: 'group-messages'});
    this.working = h('p', {class: 'tone-muted group-working'});
    this.text = h('textarea', {class: 'group-text', rows: 2, 'aria-label': 'Message to the group'});
    const button = (label, cls, onclick) => h('button', {type: 'button', class: cls, onclick}, label);
    this.create = button('Make the group', 'group-create', () => this.make());
    this.update = button('Save changes', 'group-update', () => this.change());
    this.remove = button('Delete the group', 'group-delete', () => this.delete());
    this.conversation = h(
      'section',
      {class: 'group-conversation', hidden: true},
      h('h4', {}, 'Messages'),
      this.none,
      this.messages,
      this.working,
      this.text,
      h('div', {class: 'task-actions'}, button('Send', 'group-send', () => this.send())),
    );
    this.text.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        this.send();
      }
    });
    this.readAll = coalesced(() => this.read(true));
    this.readGroups = coalesced(() => this.read(false));
    this.readOpen = coalesced(() => this.readMessages());
    root.replaceChildren(
      h('h2', {}, 'Group chats'),
      h(
        'div',
        {class: 'view-columns'},
        h('div', {}, h('h3', {}, 'Groups'), this.list, this.empty, button('New group', 'group-new', () => this.fresh())),
        h(
          'div',
          {},
          this.title,
          h('label', {class: 'automation-field'}, 'Name', this.name),
          h('div', {class: 'automation-field'}, 'Agents (two or more, of any project)', this.choices),
          h('div', {class: 'task-actions'}, this.create, this.update, this.remove),
          this.status,
          this.conversation,
        ),
      ),
    );
    this.drawForm();
  }

  shown() {
    this.readAll();
  }

  // The agents changed somewhere: the choices and the groups' live members.
  refresh() {
    if (!this.root.hidden) this.readAll();
  }

  // The host's "qiv:group" event: that group changed.
  changed(id) {
    if (this.root.hidden) return;
    this.readGroups();
    if (id === this.open) this.readOpen();
  }

  async read(withAgents) {
    try {
      if (withAgents) {
        const rows = await this.call('agents', {all: true});
        // An agent working on another computer is no member of a group here.
        this.agents = (Array.isArray(rows) ? rows : []).filter((row) => row.state !== 'terminated' && !row.place);
        this.names = new Map(
          this.agents.map((row) => [memberKey({project: row.project, agent: row.name}), text(row.title || row.name)]),
        );
        // Offered even when the groups cannot be read.
        this.drawChoices();
      }
      const groups = await this.call('groups', {});
      this.groups = Array.isArray(groups) ? groups : [];
      this.drawList();
      if (this.open && !this.shownGroup()) {
        this.fresh();
        this.say('That group was deleted.', 'muted');
        return;
      }
      this.drawForm();
      if (this.open) await this.readMessages();
    } catch (error) {
      this.say(errorText(error), 'error');
    }
  }

  async readMessages() {
    const id = this.open;
    if (!id) return;
    try {
      const answer = await this.call('group_messages', {id});
      if (id === this.open) this.drawMessages(answer);
    } catch (error) {
      if (id === this.open) this.say(errorText(error), 'error');
    }
  }

  shownGroup() {
    return this.groups.find((one) => text(one.id) === this.open) ?? null;
  }

  say(line, tone = 'normal') {
    this.status.replaceChildren(...(line ? [h('p', {class: `group-message-line tone-${tone}`}, line)] : []));
  }

  async busy(note, work) {
    this.say(note, 'muted');
    try {
      await work();
    } catch (error) {
      this.say(errorText(error), 'error');
    }
  }

  chosen() {
    return this.agents
      .map((row) => ({project: text(row.project), agent: text(row.name)}))
      .filter((member) => this.ticked.has(memberKey(member)));
  }

  fresh() {
    this.open = null;
    this.name.value = '';
    this.ticked.clear();
    this.messages.replaceChildren();
    this.working.textContent = '';
    this.text.value = '';
    this.say('');
    this.drawChoices();
    this.drawForm();
  }

  edit(id) {
    this.open = id;
    const group = this.shownGroup();
    this.name.value = text(group?.name);
    this.ticked = new Set((Array.isArray(group?.members) ? group.members : []).map(memberKey));
    this.messages.replaceChildren();
    this.working.textContent = '';
    this.say('');
    this.drawChoices();
    this.drawForm();
    this.drawList();
    return this.readMessages();
  }

  make() {
    return this.busy('Making the group…', async () => {
      const made = await this.call('group_create', {name: this.name.value, members: this.chosen()});
      this.open = text(made?.id);
      await this.read(false);
      this.say(`Made ${text(made?.name)}: post to it below.`, 'success');
    });
  }

  change() {
    const id = this.open;
    if (!id) return Promise.resolve();
    return this.busy('Saving…', async () => {
      const changed = await this.call('group_update', {id, name: this.name.value, members: this.chosen()});
      await this.read(false);
      this.say(`Saved ${text(changed?.name)}.`, 'success');
    });
  }

  delete() {
    const id = this.open;
    const group = this.shownGroup();
    if (!id) return Promise.resolve();
    return this.busy('Deleting…', async () => {
      await this.call('group_delete', {id});
      this.fresh();
      await this.read(false);
      this.say(`Deleted ${text(group?.name)}, with its messages.`, 'success');
    });
  }

  send() {
    const id = this.open;
    const message = this.text.value;
    if (!id) return Promise.resolve();
    return this.busy('Posting…', async () => {
      const posted = await this.call('group_send', {id, text: message});
      if (this.text.value === message) this.text.value = '';
      const asked = (Array.isArray(posted?.to) ? posted.to : []).map((one) => this.names.get(memberKey(one)) ?? text(one.agent));
      this.say(asked.length ? `Asked ${asked.join(', ')}.` : '', 'muted');
      if (id === this.open) await this.readMessages();
    });
  }

  drawForm() {
    const group = this.shownGroup();
    this.title.textContent = group ? text(group.name) : 'New group';
    this.create.hidden = Boolean(group);
    this.update.hidden = !group;
    this.remove.hidden = !group;
    this.conversation.hidden = !group;
    this.none.hidden = !group || (Array.isArray(group.members) && group.members.length > 0);
  }

  drawList() {
    this.list.replaceChildren(
      ...this.groups.map((group) =>
        h(
          'li',
          {dataset: {group: text(group.id)}, 'aria-current': text(group.id) === this.open ? 'true' : null},
          h(
            'button',
            {type: 'button', class: 'group-open', onclick: () => this.edit(text(group.id))},
            h('span', {class: 'group-open-name'}, text(group.name)),
            h('span', {class: 'tone-muted group-open-line'}, groupLine(group, this.names)),
          ),
        ),
      ),
    );
    this.empty.hidden = this.groups.length > 0;
  }

  drawChoices() {
    if (!this.agents.length) {
      this.choices.replaceChildren(h('li', {class: 'tone-muted'}, 'No live agents in any project yet.'));
      return;
    }
    this.choices.replaceChildren(
      ...this.agents.map((row) => {
        const key = memberKey({project: row.project, agent: row.name});
        const box = h('input', {type: 'checkbox', class: 'group-choice-box'});
        box.checked = this.ticked.has(key);
        box.addEventListener('change', () => {
          if (box.checked) this.ticked.add(key);
          else this.ticked.delete(key);
        });
        return h(
          'li',
          {class: 'group-choice', dataset: {project: text(row.project), agent: text(row.name)}},
          h('label', {}, box, ` ${text(row.title || row.name)}`, h('span', {class: 'tone-muted'}, ` · ${text(row.project_name ?? row.project)}`)),
        );
      }),
    );
  }

  drawMessages(answer) {
    const messages = Array.isArray(answer?.messages) ? answer.messages : [];
    const working = Array.isArray(answer?.working) ? answer.working : [];
    append(clear(this.messages), [
      messages.length
        ? messages.map((message) =>
            h(
              'li',
              {class: `group-post ${message.from ? 'from-member' : 'from-person'}${message.failed ? ' tone-error' : ''}`, dataset: {id: text(message.id)}},
              h('span', {class: 'group-speaker'}, speakerOf(message, this.names)),
              h('span', {class: 'tone-muted group-time'}, timeOf(message.at_ms)),
              h('div', {class: 'group-post-text'}, text(message.text)),
            ),
          )
        : h('li', {class: 'tone-muted'}, 'No messages yet: post the first below.'),
    ]);
    const names = working.map((one) => this.names.get(memberKey(one)) ?? text(one.agent));
    this.working.textContent = names.length ? `${names.join(', ')} ${names.length > 1 ? 'are' : 'is'} answering…` : '';
    this.messages.lastElementChild?.scrollIntoView?.({block: 'nearest'});
  }
}

function timeOf(ms) {
  const at = Number(ms);
  return Number.isFinite(at) && at > 0 ? ` ${new Date(at).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'})}` : '';
}
