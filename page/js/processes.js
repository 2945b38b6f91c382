// The Processes view: the project's processes that agents started, with their
// state, the output of the one the person opens (growing as the process
// writes) and Stop for a live one. Listing them makes the host send this page
// each process's changes, so one an agent starts appears without a reload.
import {errorText, h, text} from './dom.js';
import {coalesced} from './project.js';

const live = (info) => info.state === 'running' || info.state === 'ready';

// What the person reads of a process's state: "ready http://..", "exited 1".
export function stateText(info) {
  if (info.state === 'ready' && info.url) return `ready ${info.url}`;
  if (info.state === 'exited' && info.code !== undefined && info.code !== null) return `exited ${info.code}`;
  return text(info.state);
}

// The sentence for a process that has ended, which has no Stop.
export function endedText(info) {
  if (info.state === 'stopped') return `${info.id} was stopped; its output stays here.`;
  const code = info.code === undefined || info.code === null ? '' : ` with code ${info.code}`;
  return `${info.id} has ended${code}; its output stays here.`;
}

export class ProcessesView {
  constructor(root, call, refOf) {
    this.root = root;
    this.call = call;
    this.refOf = refOf;
    this.open = null;
    this.list = h('ul', {class: 'process-list'});
    this.empty = h('p', {class: 'process-empty tone-muted'});
    this.status = h('p', {class: 'process-status', role: 'status'});
    this.outputTitle = h('h3', {class: 'process-output-title'});
    this.ended = h('p', {class: 'process-ended tone-muted'});
    this.output = h('pre', {class: 'process-output'});
    this.outputPane = h('div', {class: 'process-pane', hidden: true}, this.outputTitle, this.ended, this.output);
    root.replaceChildren(h('h2', {}, 'Processes'), this.list, this.empty, this.status, this.outputPane);
    this.refresh = coalesced(() => this.read());
  }

  // A resource call on one process of the project in front of the person.
  process(kind, id) {
    const ref = this.refOf();
    if (!ref) return Promise.reject(new Error('No project is open.'));
    return this.call('resource', {ref: {...ref, kind: 'process', id}, operation: {kind, input: null}});
  }

  shown() {
    this.refresh();
  }

  async read() {
    if (this.root.hidden) return;
    try {
      const processes = await this.process('processes', '');
      this.draw(Array.isArray(processes) ? processes : []);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  draw(processes) {
    this.list.replaceChildren(
      ...processes.map((info) =>
        h(
          'li',
          {class: 'process', dataset: {id: text(info.id), state: text(info.state)}},
          h('span', {class: 'process-id'}, text(info.id)),
          h('span', {class: 'process-command'}, text(info.command)),
          h('span', {class: 'process-state tone-muted'}, stateText(info)),
          h('button', {type: 'button', class: 'process-show', onclick: () => this.show(info)}, 'Output'),
          live(info) ? h('button', {type: 'button', class: 'process-stop', onclick: () => this.stop(info)}, 'Stop') : null,
        ),
      ),
    );
    this.empty.textContent = processes.length ? '' : 'No processes: one an agent starts in this project shows here.';
    const open = processes.find((info) => info.id === this.open);
    if (open) this.ended.textContent = live(open) ? '' : endedText(open);
  }

  async show(info) {
    this.open = info.id;
    this.outputTitle.textContent = `${info.id}: ${text(info.command)}`;
    this.ended.textContent = live(info) ? '' : endedText(info);
    this.outputPane.hidden = false;
    try {
      const answer = await this.process('process_output', info.id);
      if (this.open === info.id) this.output.textContent = text(answer?.data);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  async stop(info) {
    this.status.textContent = '';
    try {
      const stopped = await this.process('process_stop', info.id);
      this.status.textContent = `Stopped ${text(stopped?.id ?? info.id)}.`;
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    await this.refresh();
  }

  // A process event of this page's project: output of the open process
  // is added to what is shown; a start or change redraws the list. The host
  // sends one copy for each chat that listed the processes, so only the copy
  // for the chat in front of the person counts.
  event(event) {
    const here = this.refOf()?.location;
    const there = event.ref?.location;
    if (!here || there?.project !== here.project || there?.session !== here.session) return;
    const body = event.event ?? {};
    if (body.type === 'output') {
      if (body.id === this.open && !this.root.hidden) this.output.append(text(body.data));
      return;
    }
    this.refresh();
  }
}
