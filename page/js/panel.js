// The side panel: the agents and tasks of the current project, read as the
// project's orchestration graph and read again when its events say it
// changed, and the task the person picks (its timeline, result and trace).
import {errorText, h, redrawKeeping} from './dom.js';
import {SideBoard} from './board.js';
import {SideSchedules} from './schedules.js';
import {TaskDetail} from './tasks.js';
import {agentControls} from './agent_controls.js';
import {ArtifactList, agentFolder} from './artifacts.js';
import {FocusTeller} from './focus.js';

export class SidePanel {
  // focus: the FocusTeller told of the artifact or task the person opens,
  // the page's one when it has other viewers.
  constructor({agents, tasks, detail, status, artifacts, board, boardStatus, schedules, schedulesStatus}, call,
              focus = new FocusTeller(call, () => this.ref)) {
    this.parts = {agents, tasks, detail, status};
    this.artifacts = artifacts ? new ArtifactList(artifacts, call, focus) : null;
    this.call = call;
    this.ref = null;
    this.here = null;  // this runtime's project (see setPlace)
    this.reading = null;   // the read in flight
    this.again = false;    // another change came while it ran
    this.agentText = new Map(); // agent name -> element of its streamed text
    // An agent's Folder box outlives the panel's redraws, so a path the person
    // is typing, or the box they opened, is not lost when the graph is read again.
    this.folders = new Map(); // agent name -> [toggle, box]
    this.task = new TaskDetail(detail, call, () => this.ref, focus);
    this.board = board ? new SideBoard({root: board, status: boardStatus}, call, () => this.ref) : null;
    this.schedules = schedules ? new SideSchedules({root: schedules, status: schedulesStatus}, call, () => this.ref) : null;
  }

  // The project's references. `here` is this runtime's project and the chat it
  // is seen through; `ref`, what the panel and the views act on, is the same
  // but for a chat held on another computer, where it is that chat's location
  // there: its agents, tasks, files and the rest live there.
  setPlace(runtime, summary) {
    const project = summary?.project?.id;
    const session = summary?.session?.id;
    if (typeof runtime !== 'string' || typeof project !== 'string') {
      this.here = null;
      this.ref = null;
      return;
    }
    const here = {location: {runtime, project, session: typeof session === 'string' ? session : ''}, kind: 'project', id: ''};
    const held = summary.location;
    const ref = held && typeof held.runtime === 'string' && typeof held.project === 'string'
      ? {location: {runtime: held.runtime, project: held.project, session: String(held.session ?? '')}, kind: 'project', id: ''}
      : here;
    if (JSON.stringify([here, ref]) === JSON.stringify([this.here, this.ref])) return;
    this.here = here;
    this.ref = ref;
    this.folders.clear();
    this.task.close();
    this.refresh();
  }

  // Reads the graph again; changes that come while a read runs ask for one more.
  refresh() {
    if (!this.ref) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    const ref = this.ref;
    this.task.refresh();
    this.artifacts?.refresh(ref);
    this.board?.refresh();
    this.schedules?.refresh();
    this.reading = this.call('resource', {ref, operation: {kind: 'graph', input: null}})
      .then((graph) => {
        if (ref === this.ref) this.draw(graph);
      })
      .catch((error) => {
        if (ref === this.ref) this.parts.status.textContent = errorText(error);
      })
      .finally(() => {
        this.reading = null;
        if (this.again) {
          this.again = false;
          this.refresh();
        }
      });
  }

  draw(graph) {
    this.parts.status.textContent = '';
    this.agentText.clear();
    const agents = Array.isArray(graph?.agents) ? graph.agents : [];
    const tasks = Array.isArray(graph?.tasks) ? graph.tasks : [];
    const names = new Set(agents.map((agent) => String(agent.name ?? '')));
    for (const name of [...this.folders.keys()]) if (!names.has(name)) this.folders.delete(name);
    // A message half typed to an agent survives the redraw, and so does the
    // field being typed in (its Folder box is the same element throughout).
    redrawKeeping(this.parts.agents, () =>
      this.parts.agents.replaceChildren(
        ...agents.map((agent) => {
          const name = String(agent.name ?? '');
          const text = h('span', {class: 'agent-text'});
          this.agentText.set(agent.name, text);
          if (!this.folders.has(name)) this.folders.set(name, agentFolder(name, () => this.ref, this.call, () => this.here));
          return h(
            'li',
            {class: `agent state-${agent.state}`},
            h('span', {class: 'agent-name'}, name),
            h('span', {class: 'agent-state'}, String(agent.state ?? '')),
            typeof agent.doing === 'string' ? h('span', {class: 'agent-doing'}, agent.doing) : null,
            text,
            agentControls(agent, {call: this.call, ref: () => this.ref, changed: () => this.refresh(), status: this.parts.status}),
            ...this.folders.get(name),
          );
        }),
      ),
    );
    this.parts.tasks.replaceChildren(
      ...tasks.map((task) =>
        h(
          'li',
          {class: `task state-${task.state}`},
          h(
            'button',
            {type: 'button', class: 'task-open', onclick: () => this.openTask(String(task.task))},
            h('span', {class: 'task-objective'}, String(task.objective ?? '')),
            h('span', {class: 'task-state'}, String(task.state ?? '')),
          ),
        ),
      ),
    );
    if (!agents.length && !tasks.length) this.parts.status.textContent = 'No agents or tasks yet.';
  }

  // A turn may have kept new artifacts.
  refreshArtifacts() {
    this.artifacts?.refresh(this.ref);
  }

  // Streamed agent text of the current project, shown beside its agent.
  agentTextPiece(event) {
    const node = this.agentText.get(event.agent);
    if (node) node.textContent = (node.textContent + String(event.text ?? '')).slice(-400);
  }

  openTask(id) {
    return this.task.open(id);
  }
}
