// Every agent of every project in one list: its name, its project and its
// state, with End and Restore. An agent ended here stays in the list, shown
// terminated, so that it can be brought back; the host's list leaves out the
// agents that have ended.
import {errorText, h} from './dom.js';
import {coalesced} from './project.js';

export class EveryAgentList {
  constructor({list, status}, call) {
    this.parts = {list, status};
    this.call = call;
    this.ended = new Map(); // "project/name" -> the row as it was, for those ended here
    this.load = coalesced(() =>
      this.call('agents', {all: true})
        .then((rows) => this.draw(Array.isArray(rows) ? rows : []))
        .catch((error) => {
          this.parts.status.textContent = errorText(error);
        }),
    );
  }

  draw(rows) {
    const listed = new Set(rows.map((row) => key(row)));
    for (const [name, row] of this.ended) {
      if (listed.has(name)) this.ended.delete(name);
      else rows.push({...row, state: 'terminated'});
    }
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
      h('button', {type: 'button', class: 'agent-end', disabled: ended, onclick: act('agent_end')}, 'End'),
      h('button', {type: 'button', class: 'agent-restore', disabled: !ended, onclick: act('agent_restore')}, 'Restore'),
    );
  }

  async act(method, row) {
    try {
      await this.call(method, {project: row.project, agent: row.name});
      if (method === 'agent_end') this.ended.set(key(row), row);
      else this.ended.delete(key(row));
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
