// One task as the person opens it: its state, its result or error, what it
// produced, its timeline, and on request its trace and the calls in it, with
// cancel and retry where its state allows them. The side panel and the
// Agents and tasks view both show a task through TaskDetail.
import {artifactSurface, diagramOpener, isDiagram} from './artifacts.js';
import {append, clear, errorText, h, text} from './dom.js';
import {storedCall} from './calls.js';
import {coalesced, projectCaller} from './project.js';
import {AgentTalks} from './talks.js';

const FEED_KEPT = 200;
// How much of a task's objective titles it as the person's focus.
const TITLE_CHARS = 60;

// The title an open task has as the person's focus: its objective, cut at a
// whole character, or its identifier when it has none.
export function taskTitle(objective, id) {
  const shown = Array.from(text(objective)).slice(0, TITLE_CHARS).join('');
  return `Task: ${shown || id}`;
}
const FINISHED = new Set(['done', 'failed', 'cancelled']);
const RETRYABLE = new Set(['failed', 'cancelled']);

// A harness event of an agent's turn in one line of the trace.
export function traceLine(entry) {
  const event = entry?.type === 'agent' ? entry.event ?? {} : entry ?? {};
  const who = entry?.agent ? `${entry.agent}: ` : '';
  switch (event.type) {
    case 'tool_call':
      return `${who}calls ${text(event.action)}`;
    case 'tool_result':
      return `${who}${text(event.action)} ${event.ok ? 'answered' : 'failed'}${event.summary ? `: ${event.summary}` : ''}`;
    case 'model_call':
      return `${who}asked ${text(event.model)}`;
    case 'step':
      return `${who}step ${text(event.index)}`;
    case 'answer':
      return `${who}answered: ${text(event.text)}`;
    default:
      return `${who}${text(event.type)}`;
  }
}

// The calls a trace holds: {id, action, input} of each tool call, in order.
export function traceCalls(trace) {
  const calls = [];
  for (const entry of Array.isArray(trace) ? trace : []) {
    const event = entry?.type === 'agent' ? entry.event : null;
    if (event?.type === 'tool_call' && typeof event.id === 'string') {
      calls.push({id: event.id, action: text(event.action), input: event.input ?? null});
    }
  }
  return calls;
}

export class TaskDetail {
  // refOf: () => the project's resource reference, or null; focus: the
  // page's FocusTeller, told of the task opened and of a diagram opened in it.
  constructor(root, call, refOf, focus) {
    this.root = root;
    this.focus = focus.viewer((sentence) => {
      const status = this.root.querySelector('.task-status');
      if (status) status.textContent = sentence;
    });
    this.project = projectCaller(call, refOf);
    this.call = call;
    this.refOf = refOf;
    this.task = null;
    this.finished = false; // the open task had ended when last read
    this.traceOf = null;   // the task whose trace is open
    this.surface = null;   // the open task as the person's focus
    // A diagram's opener outlives the task's redraws as it runs, so that a
    // diagram the person opened stays open, and so stays their focus.
    this.diagrams = new Map(); // output id -> {opener: [toggle, body], surface}
    this.reread = coalesced(() => this.task && this.read(this.task));
    document.addEventListener('selectionchange', () => this.selected());
  }

  // The text selected in an open diagram's source is told as that diagram's
  // focus.
  selected() {
    const selection = document.getSelection();
    const source = selection?.rangeCount ? selection.getRangeAt(0).startContainer.parentElement?.closest('.diagram-source') : null;
    const open = source && [...this.diagrams.values()].find(({opener}) => opener[1].contains(source));
    if (!open) {
      this.focus.settle();
      return;
    }
    this.focus.selectIn(source, open.surface, Number(source.dataset.linesBefore));
  }

  async open(id) {
    if (this.task !== id) this.traceOf = null;
    this.diagrams.clear();
    this.surface = null;
    this.task = id;
    this.finished = false;
    this.root.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the task…'));
    const task = (await this.read(id))?.task;
    // Told once, when the person opens it: reading it again as it runs
    // does not take the focus back from a viewer opened since.
    if (task && this.task === id) {
      this.surface = {kind_tag: 'task', title: taskTitle(task.objective, id), locator: id};
      this.focus.show({surface: this.surface});
    }
  }

  async read(id) {
    try {
      const answer = await this.project('task', {task: id});
      if (this.task !== id) return;
      this.finished = FINISHED.has(answer?.task?.state);
      this.draw(answer);
      return answer;
    } catch (error) {
      if (this.task === id) this.root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }

  // The open task read again after the project's work changed, until it has
  // ended; changes that come while a read runs ask for one more.
  refresh() {
    if (this.task && !this.finished) this.reread();
  }

  close() {
    this.task = null;
    this.traceOf = null;
    this.surface = null;
    this.diagrams.clear();
    this.root.replaceChildren();
    this.focus.close();
  }

  draw(answer) {
    const task = answer?.task ?? {};
    const id = text(task.id);
    const state = text(task.state);
    const status = h('p', {class: 'task-status', role: 'alert'});
    const act = (kind) => async () => {
      status.textContent = kind === 'cancel_task' ? 'Cancelling…' : 'Retrying…';
      try {
        await this.project(kind, {task: id});
        this.finished = false;
        await this.read(id);
      } catch (error) {
        status.textContent = errorText(error);
      }
    };
    const outputs = Array.isArray(task.outputs) ? task.outputs : [];
    const timeline = Array.isArray(answer?.timeline) ? answer.timeline : [];
    const trace = h('section', {class: 'task-trace'});
    // Parts the task has not are left out, not written as text.
    append(clear(this.root), [
      h('h3', {class: 'task-title'}, text(task.objective) || id),
      h(
        'p',
        {class: 'task-facts'},
        h('span', {class: `task-state state-${state}`}, state),
        task.owner ? h('span', {class: 'task-owner'}, ` · ${task.owner}`) : null,
        task.attempts ? h('span', {class: 'task-attempts'}, ` · attempt ${task.attempts} of ${task.max_attempts ?? task.attempts}`) : null,
      ),
      h(
        'div',
        {class: 'task-actions'},
        FINISHED.has(state) ? null : h('button', {type: 'button', class: 'task-cancel', onclick: act('cancel_task')}, 'Cancel'),
        RETRYABLE.has(state) ? h('button', {type: 'button', class: 'task-retry', onclick: act('retry_task')}, 'Retry') : null,
        h('button', {type: 'button', class: 'task-trace-open', onclick: () => this.showTrace(id, trace)}, 'Trace'),
      ),
      status,
      typeof task.result === 'string' && task.result !== ''
        ? h('section', {class: 'task-result'}, h('h4', {}, 'Result'), h('div', {class: 'message'}, task.result))
        : null,
      typeof task.error === 'string' && task.error !== ''
        ? h('section', {class: 'task-error tone-error'}, h('h4', {}, 'Error'), h('div', {class: 'message'}, task.error))
        : null,
      outputs.length
        ? h(
            'section',
            {class: 'task-artifacts'},
            h('h4', {}, 'Artifacts'),
            h(
              'ul',
              {},
              outputs.map((output) =>
                h(
                  'li',
                  {class: 'task-output'},
                  text(output?.name ?? output?.path ?? output?.id ?? output),
                  isDiagram(output) && this.refOf() ? [' ', this.diagramOf(output)] : null,
                ),
              ),
            ),
          )
        : null,
      h('h4', {}, 'Timeline'),
      timeline.length
        ? h(
            'ol',
            {class: 'timeline'},
            timeline.map((entry) =>
              h(
                'li',
                {class: `tone-${entry.tone ?? 'normal'}`},
                entry.agent ? h('span', {class: 'timeline-agent'}, text(entry.agent)) : null,
                h('span', {class: 'timeline-line'}, text(entry.line)),
              ),
            ),
          )
        : h('p', {class: 'tone-muted'}, 'Nothing has happened in this task yet.'),
      trace,
    ]);
    if (this.traceOf === id) this.showTrace(id, trace);
  }

  // The opener of a diagram the task made: the diagram is the focus while it
  // is open, and the task again once it is folded away.
  diagramOf(output) {
    const id = text(output.id);
    if (!this.diagrams.has(id)) {
      const surface = artifactSurface(output);
      const ref = {...this.refOf(), kind: 'artifact', id};
      const opener = diagramOpener(this.call, ref, (open) => this.focus.show(open ? {surface} : this.surface && {surface: this.surface}));
      this.diagrams.set(id, {opener, surface});
    }
    return this.diagrams.get(id).opener;
  }

  async showTrace(id, root) {
    this.traceOf = id;
    if (!root.childElementCount) root.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the trace…'));
    try {
      const trace = await this.project('task_trace', {task: id});
      const entries = Array.isArray(trace) ? trace : [];
      const calls = traceCalls(entries);
      const detail = h('div', {class: 'call-detail'});
      root.replaceChildren(
        h('h4', {}, 'Trace'),
        entries.length
          ? h('ol', {class: 'trace-lines'}, entries.map((entry) => h('li', {}, traceLine(entry))))
          : h('p', {class: 'tone-muted'}, 'The trace is empty: the task has not run a turn yet.'),
        h('h4', {}, 'Calls'),
        calls.length
          ? h(
              'ul',
              {class: 'trace-calls'},
              calls.map((one) =>
                h('li', {}, h('button', {type: 'button', class: 'call-open', onclick: () => this.showCall(id, one.id, detail)}, one.action)),
              ),
            )
          : h('p', {class: 'tone-muted'}, 'No tool calls in this task.'),
        detail,
      );
    } catch (error) {
      root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }

  async showCall(task, callId, root) {
    root.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the call…'));
    try {
      const answer = await this.project('task_call', {task, call: callId});
      append(clear(root), [h('pre', {class: 'call-json'}, JSON.stringify(answer?.call ?? answer, null, 2)), storedCall(this.call, this.refOf, answer)]);
    } catch (error) {
      root.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }
}

// The Agents and tasks view: the project's agents and tasks from its graph
// (read again when the project's work changes) and the task picked.
export class TasksView {
  // hereOf: this computer's project, whose agents' talks are kept here;
  // focus: the page's FocusTeller, told of the task opened.
  constructor(root, call, refOf, hereOf = refOf, focus) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.reread = coalesced(() =>
      Promise.all([this.project('graph', null), this.readFeed(), this.project('state', null), this.project('profiles', null)])
        .then(([graph, , state, profiles]) => {
          this.draw(graph);
          this.drawProfiles(profiles);
          this.talks.refresh();
          this.research.textContent = text(state?.digest) || 'The chat has no goal or findings yet.';
        })
        .catch((error) => {
          this.status.textContent = errorText(error);
        }),
    );
    this.agents = h('ul', {class: 'view-agents'});
    this.talks = new AgentTalks(call, hereOf);
    this.tasks = h('ul', {class: 'view-tasks'});
    this.status = h('p', {class: 'tone-muted view-status'});
    // A list of its own height: reached with the keys to be scrolled.
    this.feed = h('ol', {class: 'view-feed', tabindex: '0', 'aria-label': 'Activity'});
    this.feedEmpty = h('p', {class: 'tone-muted'}, 'Nothing has happened in this project yet: what its agents and tasks do appears here.');
    this.research = h('pre', {class: 'view-research'});
    this.lastSeq = 0;
    this.formStatus = h('p', {class: 'view-form-status', role: 'alert'});
    this.agentPick = h('select', {class: 'task-agent', 'aria-label': 'Agent'});
    const objective = h('input', {class: 'task-new-objective', placeholder: 'Objective', 'aria-label': 'Objective', required: true});
    const name = h('input', {class: 'agent-new-name', placeholder: 'Name', 'aria-label': 'Name', required: true});
    const role = h('input', {class: 'agent-new-role', placeholder: 'Role', 'aria-label': 'Role'});
    this.profilePick = h('select', {class: 'agent-new-profile', 'aria-label': 'Profile'}, h('option', {value: ''}, 'No profile'));
    // Drawing is the agent's own setting: its turns are then given the
    // diagram tools whatever its tool patterns say.
    this.drawsPick = h('input', {type: 'checkbox', class: 'agent-new-diagrams'});
    // Planning likewise: its turns ask for a short plan first, whatever the
    // runtime's own setting; left clear, the runtime's setting holds.
    this.plansPick = h('input', {type: 'checkbox', class: 'agent-new-planner'});
    const detail = h('section', {class: 'view-task-detail'});
    this.detail = new TaskDetail(detail, call, refOf, focus);
    const form = (cls, submit, ...fields) =>
      h('form', {class: `inline-form ${cls}`, onsubmit: (event) => {
        event.preventDefault();
        this.change(submit).then((ok) => ok && event.target.reset());
      }}, ...fields);
    root.replaceChildren(
      h('h2', {}, 'Agents and tasks'),
      h(
        'div',
        {class: 'view-columns'},
        h(
          'div',
          {},
          h('h3', {}, 'Agents'),
          this.agents,
          form('agent-new', () => this.project('create_agent', {request_id: globalThis.crypto.randomUUID(), spec: this.newAgentSpec(name.value, role.value)}),
            name, role, this.profilePick, h('label', {}, this.drawsPick, ' Diagrams'),
            h('label', {}, this.plansPick, ' Plans first'), h('button', {type: 'submit'}, 'Add agent')),
          h('h3', {}, 'Tasks'),
          this.tasks,
          this.status,
          form('task-new', () => this.project('submit_task', {agent: this.agentPick.value, request_id: globalThis.crypto.randomUUID(), task: {objective: objective.value.trim()}}),
            this.agentPick, objective, h('button', {type: 'submit'}, 'Give task')),
          this.formStatus,
          h('h3', {}, 'Activity'),
          this.feed,
          this.feedEmpty,
          h('h3', {}, "This chat's research"),
          this.research,
          h('h3', {}, "Agents' talks"),
          this.talks.node,
        ),
        detail,
      ),
    );
  }

  // A new agent's spec; a chosen profile gives it that profile's settings.
  newAgentSpec(name, role) {
    const spec = {name: name.trim(), role: role.trim()};
    if (this.profilePick.value) spec.profile_name = this.profilePick.value;
    if (this.drawsPick.checked) spec.diagrams = true;
    if (this.plansPick.checked) spec.planner = true;
    return spec;
  }

  // The orchestrator's agent profiles, the choice kept across reads.
  drawProfiles(profiles) {
    const picked = this.profilePick.value;
    this.profilePick.replaceChildren(
      h('option', {value: ''}, 'No profile'),
      ...(Array.isArray(profiles) ? profiles : []).map((profile) =>
        h('option', {value: text(profile.name), title: text(profile.summary)}, text(profile.name)),
      ),
    );
    this.profilePick.value = picked;
    if (this.profilePick.value !== picked) this.profilePick.value = '';
  }

  // A change the person asks for; the view follows it through the host's events.
  async change(ask) {
    this.formStatus.textContent = '';
    try {
      await ask();
      this.refresh();
      return true;
    } catch (error) {
      this.formStatus.textContent = errorText(error);
      return false;
    }
  }

  // The project's orchestration events since the last read, newest last.
  async readFeed() {
    const entries = await this.project('orch_events', {after: this.lastSeq, limit: FEED_KEPT});
    for (const entry of Array.isArray(entries) ? entries : []) {
      this.lastSeq = Math.max(this.lastSeq, Number(entry?.event?.seq) || 0);
      if (entry.line === null || entry.line === undefined) continue;
      this.feed.append(h('li', {class: `tone-${entry.tone ?? 'normal'}`}, text(entry.line)));
    }
    while (this.feed.childElementCount > FEED_KEPT) this.feed.firstElementChild.remove();
    this.feedEmpty.hidden = this.feed.childElementCount > 0;
  }

  shown() {
    this.refresh();
  }

  refresh() {
    if (this.root.hidden) return;
    this.reread();
    this.detail.refresh();
  }

  draw(graph) {
    const agents = Array.isArray(graph?.agents) ? graph.agents : [];
    const tasks = Array.isArray(graph?.tasks) ? graph.tasks : [];
    this.agents.replaceChildren(
      ...agents.map((agent) =>
        h(
          'li',
          {class: `agent state-${agent.state}`},
          h('span', {class: 'agent-name'}, text(agent.name)),
          h('span', {class: 'agent-state'}, text(agent.state)),
          agent.role ? h('span', {class: 'agent-doing'}, text(agent.role)) : null,
        ),
      ),
    );
    const picked = this.agentPick.value;
    this.agentPick.replaceChildren(...agents.map((agent) => h('option', {value: text(agent.name)}, text(agent.name))));
    if (picked) this.agentPick.value = picked;
    this.tasks.replaceChildren(
      ...tasks.map((task) =>
        h(
          'li',
          {class: `task state-${task.state}`},
          h(
            'button',
            {type: 'button', class: 'task-open', onclick: () => this.detail.open(text(task.task))},
            h('span', {class: 'task-objective'}, text(task.objective)),
            h('span', {class: 'task-state'}, text(task.state)),
          ),
        ),
      ),
    );
    this.status.textContent =
      agents.length || tasks.length ? '' : 'No agents or tasks yet: they appear here when an agent makes a helper or delegates a task.';
  }
}
