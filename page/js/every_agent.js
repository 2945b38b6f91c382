// Every agent of every project in one list: its name, its project, its
// state and the computer it works on, with End, Restore and, when other
// computers are linked, Move to one of them or back to this one. The host
// lists the ended agents as well, shown terminated with Restore, however
// they were ended; it reads them from its store, so a reload keeps them.
import {errorText, h} from './dom.js';
import {coalesced} from './project.js';

// The computers an agent can be moved to and the one its choice shows: the
// person's pick, not yet sent, outlives a redraw of the list (an event can
// redraw it between the pick and Move) while it is still offered.
export function moveChoices(at, names, picked) {
  const choices = names.includes(at) || !at ? names : [at, ...names];
  const value = picked === '' || choices.includes(picked) ? picked : at;
  return {choices, value};
}

export class EveryAgentList {
  constructor({list, status}, call) {
    this.parts = {list, status};
    this.call = call;
    this.places = {here: 'This computer', names: []};
    this.picked = new Map(); // "project/name" -> the computer chosen, until Move sends it
    this.load = coalesced(() =>
      Promise.all([this.call('agents', {all: true}), this.loadPlaces()])
        .then(([rows]) => this.draw(Array.isArray(rows) ? rows : []))
        .catch((error) => {
          this.parts.status.textContent = errorText(error);
        }),
    );
  }

  // The linked computers an agent can move to; none when they cannot be read.
  async loadPlaces() {
    try {
      const answer = await this.call('places', {});
      const names = (Array.isArray(answer?.places) ? answer.places : []).map((place) => String(place.name));
      this.places = {here: String(answer?.here ?? 'This computer'), names};
    } catch {
      this.places = {here: 'This computer', names: []};
    }
  }

  draw(rows) {
    this.parts.status.textContent = rows.length ? '' : 'No agents in any project yet.';
    this.parts.list.replaceChildren(...rows.map((row) => this.row(row)));
  }

  row(row) {
    const name = String(row.name ?? '');
    const project = String(row.project ?? '');
    const state = String(row.state ?? '');
    const ended = state === 'terminated';
    const act = (method) => () => this.act(method, row);
    return h(
      'li',
      {class: `every-agent state-${state}`, dataset: {project, name}},
      h('span', {class: 'agent-name'}, String(row.title || name)),
      h('span', {class: 'agent-project'}, String(row.project_name ?? project)),
      h('span', {class: 'agent-state'}, state),
      h('span', {class: 'agent-place'}, row.place ? `on ${row.place}` : ''),
      h('button', {type: 'button', class: 'agent-end', disabled: ended, onclick: act('agent_end')}, 'End'),
      h('button', {type: 'button', class: 'agent-restore', disabled: !ended, onclick: act('agent_restore')}, 'Restore'),
      ...this.moveControl(row, ended),
    );
  }

  // A choice of this computer and the linked ones, and Move; nothing while
  // no other computer is linked.
  moveControl(row, ended) {
    const {here, names} = this.places;
    const at = row.place ? String(row.place) : '';
    if (!names.length && !at) return [];
    const {choices, value} = moveChoices(at, names, this.picked.get(key(row)));
    const choice = h(
      'select',
      {class: 'agent-move-to', disabled: ended, 'aria-label': 'Move to'},
      h('option', {value: ''}, here),
      ...choices.map((name) => h('option', {value: name}, name)),
    );
    choice.value = value;
    choice.addEventListener('change', () => this.picked.set(key(row), choice.value));
    const move = () => {
      this.picked.delete(key(row));
      return this.act('agent_move', row, choice.value ? {place: choice.value} : {});
    };
    return [choice, h('button', {type: 'button', class: 'agent-move', disabled: ended, onclick: move}, 'Move')];
  }

  async act(method, row, more = {}) {
    try {
      await this.call(method, {project: row.project, agent: row.name, ...more});
      this.parts.status.textContent = '';
    } catch (error) {
      this.parts.status.textContent = errorText(error);
    }
    await this.load();
  }
}

function key(row) {
  return `${row.project}/${row.name}`;
}
