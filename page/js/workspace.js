// The workspace: pickers for project and model, the chats, the conversation
// with its message box, approvals, the welcome and the side panel. It draws a
// start-up snapshot whole and then applies the host's events one by one.
import {ApprovalTray} from './approvals.js';
import {AttentionList} from './attention.js';
import {ComputersView} from './computers.js';
import {ToolList} from './tools.js';
import {chatTitle, modelSpecOfLabel, takeUndelivered, workingSessions} from './chats.js';
import {byId, clear, errorText, h, show} from './dom.js';
import {globalKeyAction, isCommandLine, keyAction} from './keys.js';
import {ModelsView, modelChoices} from './models.js';
import {PluginsView} from './plugins.js';
import {SidePanel} from './panel.js';
import {EveryAgentList} from './every_agent.js';
import {renderReport} from './reports.js';
import {TurnView} from './turn.js';

export class Workspace {
  constructor(transport) {
    this.call = transport.call;
    this.summary = null;
    this.runtime = null;
    this.working = false;
    this.queued = [];      // messages to send once the running turn ends
    this.steers = [];      // {text, line}: what this tab steered the running turn with
    this.welcome = null;
    this.commands = [];
    this.modelsLoaded = false;

    this.turns = new TurnView(byId('transcript'));
    this.approvals = new ApprovalTray(byId('approvals'), this.call);
    this.panel = new SidePanel(
      {agents: byId('agents'), tasks: byId('tasks'), detail: byId('task-detail'), status: byId('panel-status'), artifacts: byId('artifacts'), board: byId('board'), boardStatus: byId('board-status'), schedules: byId('schedules'), schedulesStatus: byId('schedules-status')},
      this.call,
    );
    this.everyAgent = new EveryAgentList({list: byId('every-agent'), status: byId('every-agent-status')}, this.call);
    this.models = new ModelsView(
      {section: byId('models'), rows: byId('model-rows'), saved: byId('saved-keys'), status: byId('models-status')},
      this.call,
    );
    this.plugins = new PluginsView(
      {section: byId('plugins'), rows: byId('plugin-rows'), form: byId('plugin-form'), input: byId('plugin-add'),
       status: byId('plugins-status'), choices: byId('marketplace-rows'), choiceForm: byId('marketplace-form'),
       choiceInput: byId('marketplace-add')},
      this.call,
    );
    this.attention = new AttentionList(
      {
        section: byId('attention'),
        count: byId('attention-count'),
        list: byId('attention-list'),
        notes: byId('attention-notes'),
        text: byId('attention-text'),
      },
      this.call,
    );
    this.computers = new ComputersView(byId('computers'), this.call, () => this.panel.ref);
    this.tools = new ToolList(byId('tool-list'), this.call, () => this.panel.ref);
    this.input = byId('input');
    this.wire();
  }

  wire() {
    byId('composer').addEventListener('submit', (event) => {
      event.preventDefault();
      this.submit(null);
    });
    this.input.addEventListener('keydown', (event) => {
      const action = keyAction(event, {working: this.working, text: this.input.value});
      if (!action) return;
      event.preventDefault();
      if (action === 'cancel') this.cancel();
      else this.submit(action);
    });
    byId('stop').addEventListener('click', () => this.cancel());
    byId('mode').addEventListener('change', (event) => this.changeMode(event.target.value));
    byId('project-picker').addEventListener('change', (event) => {
      if (event.target.value) this.act('open_project', {id: event.target.value});
    });
    byId('project-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const name = byId('project-name').value.trim();
      const path = byId('project-path').value.trim();
      const done = path ? this.act('add_project', {name, path}) : this.act('switch_project', {name});
      done.then((ok) => ok && event.target.reset());
    });
    byId('model-picker').addEventListener('change', (event) => {
      if (event.target.value) this.setModel(event.target.value);
    });
    byId('model-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const spec = byId('model-spec').value.trim();
      if (spec) this.setModel(spec).then((ok) => ok && event.target.reset());
    });
    byId('model-picker').addEventListener('focus', () => this.modelsLoaded || this.loadModels());
    byId('new-chat').addEventListener('click', () => this.act('new_session', {}));
    byId('models-open').addEventListener('click', () => this.models.toggle());
    byId('plugins-open').addEventListener('click', () => this.plugins.toggle());
    byId('plugins-open').addEventListener('click', () => !byId('plugins').hidden && this.tools.refresh());
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && !event.defaultPrevented) {
        if (!byId('commands').hidden) show(byId('commands'), false);
        else if (this.working) this.cancel();
        return;
      }
      const action = globalKeyAction(event);
      if (!action) return;
      event.preventDefault();
      if (action === 'commands') this.toggleCommands();
      else if (action === 'new_session') this.act('new_session', {});
      else if (action === 'sidebar') byId('chats').classList.toggle('collapsed');
      else if (action === 'side_panel') byId('side-panel').classList.toggle('collapsed');
    });
  }

  // ---- the snapshot ----

  snapshot(hello) {
    this.runtime = typeof hello.runtime === 'string' ? hello.runtime : null;
    this.applyUi(hello.ui);
    this.commands = Array.isArray(hello.commands) ? hello.commands : [];
    this.drawCommands();
    this.approvals.reset(hello.approvals);
    this.setStatus('');
    this.applySummary(hello.summary, {force: true});
    this.turns.clear();
    this.setWorking(false);
    // The running turn as far as the host kept it, then its history beside it.
    for (const event of Array.isArray(hello.live) ? hello.live : []) this.event(event);
    this.loadTranscript(typeof hello.running === 'string' ? hello.running : null);
    this.markWorking(hello.working);
    this.loadProjects();
    this.attention.load();
    this.computers.load();
  }

  applyUi(ui) {
    if (!ui || typeof ui !== 'object') return;
    const root = document.documentElement;
    if (['light', 'dark', 'system'].includes(ui.theme)) root.dataset.theme = ui.theme;
    if (typeof ui.accent === 'string' && ui.accent !== '') root.style.setProperty('--accent', ui.accent);
    const logo = byId('logo');
    if (typeof ui.logo === 'string' && ui.logo !== '') {
      // A logo the app names but does not serve leaves no broken image.
      logo.addEventListener('error', () => show(logo, false), {once: true});
      logo.src = ui.logo;
      show(logo, true);
    }
    this.welcome = ui.welcome ?? null;
    this.drawWelcome();
  }

  drawWelcome() {
    const root = byId('welcome');
    const welcome = this.welcome;
    clear(root);
    if (welcome) {
      if (typeof welcome.title === 'string') root.append(h('h2', {}, welcome.title));
      if (typeof welcome.subtitle === 'string') root.append(h('p', {class: 'welcome-subtitle'}, welcome.subtitle));
      const suggestions = Array.isArray(welcome.suggestions) ? welcome.suggestions : [];
      root.append(
        h(
          'div',
          {class: 'suggestions'},
          suggestions.map((suggestion) => {
            // Either one text, or a title and the prompt it fills in.
            const [title, prompt] = Array.isArray(suggestion) ? suggestion : [suggestion, suggestion];
            return h(
              'button',
              {type: 'button', class: 'suggestion', onclick: () => this.fillInput(String(prompt ?? ''))},
              String(title ?? ''),
            );
          }),
        ),
      );
    }
    show(root, root.childElementCount > 0 && this.turns.empty && !this.working);
  }

  fillInput(text) {
    this.input.value = text;
    this.input.focus();
  }

  // ---- summary, pickers, chats ----

  applySummary(summary, {force = false} = {}) {
    if (!summary || typeof summary !== 'object') return;
    const before = this.summary;
    this.summary = summary;
    byId('title').textContent = String(summary.name ?? '');
    byId('model-label').textContent = String(summary.model ?? '');
    byId('session-title').textContent = String(summary.session?.title ?? '');
    const mode = byId('mode');
    if (typeof summary.execution_mode === 'string') {
      mode.value = summary.execution_mode;
      document.body.dataset.mode = summary.execution_mode;
    }
    this.panel.setPlace(this.runtime, summary);
    this.everyAgent.load();
    this.selectModel();
    const sessionChanged = before?.session?.id !== summary.session?.id;
    const projectChanged = before?.project?.id !== summary.project?.id;
    const titleChanged = before?.session?.title !== summary.session?.title;
    if (!force && sessionChanged) {
      this.turns.clear();
      this.setWorking(false);
      this.loadTranscript(null);
    }
    if (force || sessionChanged || projectChanged || titleChanged) this.loadSessions();
    if (!force && projectChanged) this.loadProjects();
    this.selectProject();
  }

  async loadProjects() {
    try {
      const projects = await this.call('projects', {});
      const picker = byId('project-picker');
      picker.replaceChildren(
        ...(Array.isArray(projects) ? projects : []).map((project) =>
          h('option', {value: String(project.id)}, String(project.name ?? project.id)),
        ),
      );
      this.selectProject();
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  selectProject() {
    const id = this.summary?.project?.id;
    if (typeof id === 'string') byId('project-picker').value = id;
  }

  async loadModels() {
    const picker = byId('model-picker');
    try {
      const backends = await this.call('models', {});
      const groups = (Array.isArray(backends) ? backends : []).map((backend) =>
        h(
          'optgroup',
          {label: `${backend.label ?? backend.provider}${backend.ready ? '' : ' (not ready)'}`},
          modelChoices(backend).map(({spec, label}) => h('option', {value: `${backend.provider}:${spec}`}, label)),
        ),
      );
      picker.replaceChildren(h('option', {value: ''}, 'Choose a model'), ...groups);
      this.modelsLoaded = true;
      this.selectModel();
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  async setModel(spec) {
    const ok = await this.act('model', {spec});
    // A refused choice leaves the picker on the model in use.
    if (!ok) this.selectModel();
    return ok;
  }

  // The picker shows the model in use, listed or not.
  selectModel() {
    const picker = byId('model-picker');
    const spec = modelSpecOfLabel(this.summary?.model);
    picker.querySelector('option[data-in-use]')?.remove();
    if (spec !== '' && ![...picker.options].some((option) => option.value === spec)) {
      // Right after "Choose a model", ahead of the providers' groups.
      picker.insertBefore(h('option', {value: spec, dataset: {inUse: 'true'}}, spec), picker.firstElementChild?.nextSibling ?? null);
    }
    picker.value = spec;
  }

  async loadSessions() {
    try {
      const sessions = await this.call('sessions', {});
      const list = byId('chat-list');
      list.replaceChildren(
        ...(Array.isArray(sessions) ? sessions : []).map((session) => {
          const item = h(
            'li',
            {class: session.current ? 'current' : '', dataset: {session: String(session.id)}},
            h(
              'button',
              {type: 'button', onclick: () => this.act('open_session', {id: String(session.id)})},
              chatTitle(session),
            ),
          );
          item.classList.toggle('working', session.working === true);
          return item;
        }),
      );
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  markWorking(working) {
    const running = workingSessions(working);
    for (const item of byId('chat-list').children) {
      item.classList.toggle('working', running.has(item.dataset.session));
    }
  }

  async loadTranscript(running) {
    const session = this.summary?.session?.id;
    if (typeof session !== 'string') return;
    try {
      // The chat read's transcript carries each turn's activity lines and the
      // posts made after it.
      const read = await this.call('chat_read', {session});
      if (this.summary?.session?.id !== session) return;
      const turns = Array.isArray(read?.transcript) ? read.transcript : [];
      // A running turn is drawn from its events; its stored half is left out.
      const last = turns[turns.length - 1];
      const shown =
        running !== null && last && last.input === running && typeof last.unfinished === 'string'
          ? turns.slice(0, -1)
          : turns;
      this.turns.showHistory(shown);
      this.drawWelcome();
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  // ---- events ----

  event(event) {
    const mine = event.session === undefined || event.session === this.summary?.session?.id;
    switch (event.kind) {
      case 'turn_started':
        if (!mine) break;
        this.turns.started(event.input);
        this.steers = [];
        this.setWorking(true);
        break;
      case 'text':
        if (mine) this.turns.text(event.text);
        break;
      case 'event':
        if (!mine) break;
        if (event.event?.type === 'text_withdrawn') this.turns.withdraw(event.event.text);
        this.turns.step(event.activity);
        break;
      case 'turn_cleanup':
        if (mine) this.turns.note(String(event.message ?? ''), 'warning');
        break;
      case 'turn_finished':
        if (!mine) break;
        this.turns.finished(event);
        this.panel.refreshArtifacts();
        this.setWorking(false);
        this.takeBackSteers(event.undelivered);
        if (event.summary) this.applySummary(event.summary);
        this.sendQueued();
        break;
      case 'summary':
        this.applySummary(event.summary);
        break;
      case 'working':
        this.markWorking(event.working);
        break;
      case 'sessions':
        this.loadSessions();
        break;
      case 'post':
        if (mine) this.turns.post(event.post);
        break;
      case 'approval':
        this.approvals.add(event);
        break;
      case 'approval_closed':
        this.approvals.close(event.id);
        break;
      case 'attention':
        this.attention.load();
        if (event.linked) this.computers.load();
        break;
      case 'computer_setup':
        this.computers.load();
        break;
      case 'orch':
      case 'orch_lagged':
        this.panel.refresh();
        this.everyAgent.load();
        break;
      case 'orch_text':
        this.panel.agentTextPiece(event);
        break;
      default:
        break;
    }
  }

  // ---- the message box ----

  setWorking(working) {
    this.working = working;
    document.body.classList.toggle('working', working);
    byId('stop').disabled = !working;
    byId('send').textContent = working ? 'Steer' : 'Send';
    this.drawWelcome();
  }

  setStatus(text) {
    byId('status').textContent = text;
  }

  // action: 'send', 'steer', 'queue', 'command', or null to choose by the line.
  async submit(action) {
    const text = this.input.value;
    if (text.trim() === '') return;
    const chosen = action ?? (isCommandLine(text) ? 'command' : this.working ? 'steer' : 'send');
    this.input.value = '';
    this.setStatus('');
    if (chosen === 'queue') {
      this.queued.push(text);
      this.turns.note(`Queued for after this turn: ${text}`);
      return;
    }
    try {
      if (chosen === 'command') await this.command(text);
      else if (chosen === 'steer') {
        await this.call('steer', {text, session: this.summary?.session?.id ?? ''});
        this.steers.push({text, line: this.turns.note(`Sent to the agent: ${text}`)});
      } else await this.send(text);
    } catch (error) {
      // Nothing the person typed is lost to a refusal (a message the store
      // could not keep included), nor what they typed since.
      this.input.value = this.input.value ? `${text}\n${this.input.value}` : text;
      this.setStatus(errorText(error));
    }
  }

  // The steering messages this tab sent that the turn ended without taking
  // in go back into this tab's message box, and their lines say so.
  takeBackSteers(undelivered) {
    const back = takeUndelivered(this.steers, undelivered);
    this.steers = [];
    if (!back.length) return;
    for (const {text, line} of back) {
      if (line) {
        line.textContent = `Not delivered; back in the message box: ${text}`;
        line.className = 'activity-line tone-warning';
      }
    }
    const texts = back.map((entry) => entry.text).join('\n');
    this.input.value = this.input.value ? `${texts}\n${this.input.value}` : texts;
  }

  send(text) {
    const params = {text};
    if (typeof this.summary?.execution_mode === 'string') {
      params.execution_mode = this.summary.execution_mode;
      params.execution_mode_revision = this.summary.execution_mode_revision ?? 0;
    }
    return this.call('send', params);
  }

  async sendQueued() {
    if (!this.queued.length || this.working) return;
    const text = this.queued.shift();
    try {
      await this.send(text);
    } catch (error) {
      this.input.value = this.input.value ? `${text}\n${this.input.value}` : text;
      this.setStatus(errorText(error));
    }
  }

  async command(line) {
    const reply = await this.call('command', {line});
    const effect = reply?.effect;
    if (effect?.type === 'clear_view') {
      this.turns.clear();
    } else if (effect?.type === 'open' && typeof effect.text === 'string') {
      await this.act('open_session', {id: effect.text});
    }
    if (Array.isArray(reply?.report?.blocks) && (reply.report.blocks.length || reply.report.title)) {
      const fills = reply.report.data?.view === 'commands';
      this.turns.showReport(
        renderReport(reply.report, (next) => this.runLine(next), fills ? (next) => this.fillLine(next) : undefined),
      );
    }
    this.drawWelcome();
  }

  runLine(line) {
    this.input.value = line;
    this.submit(null);
  }

  fillLine(line) {
    this.input.value = `${line} `;
    this.input.focus();
  }

  async cancel() {
    try {
      await this.call('cancel', {session: this.summary?.session?.id ?? ''});
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  async changeMode(mode) {
    try {
      const summary = await this.call('execution_mode', {mode, revision: this.summary?.execution_mode_revision ?? 0});
      this.applySummary(summary);
    } catch (error) {
      if (typeof this.summary?.execution_mode === 'string') byId('mode').value = this.summary.execution_mode;
      this.setStatus(errorText(error));
    }
  }

  // A call that answers the chat's summary (project, chat and model changes).
  async act(method, params) {
    this.setStatus('');
    try {
      const summary = await this.call(method, params);
      this.applySummary(summary);
      return true;
    } catch (error) {
      this.setStatus(errorText(error));
      this.selectProject();
      return false;
    }
  }

  // ---- commands ----

  drawCommands() {
    const list = byId('command-list');
    list.replaceChildren(
      ...this.commands.map((command) =>
        h(
          'li',
          {},
          h(
            'button',
            {
              type: 'button',
              onclick: () => {
                this.fillInput(`/${command.name} `);
                show(byId('commands'), false);
              },
            },
            h('span', {class: 'command-name'}, `/${command.name}`),
            h('span', {class: 'command-summary'}, String(command.summary ?? '')),
          ),
        ),
      ),
    );
  }

  toggleCommands() {
    const panel = byId('commands');
    show(panel, panel.hidden);
    if (panel.hidden) this.input.focus();
  }
}
