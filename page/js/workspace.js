// The workspace: the views of the page put together. It hands each its
// elements and the transport, draws a start-up snapshot whole and then
// routes the host's events one by one to the views they are about. It keeps
// the chat's summary, which the views read and which the calls that change
// the project, the chat or the model answer.
import {ApprovalTray} from './approvals.js';
import {AttentionList} from './attention.js';
import {ChatList} from './chat_list.js';
import {ChatView} from './chat.js';
import {ComputersView} from './computers.js';
import {HeldPlace, heldPlaceName} from './held.js';
import {Dictation} from './dictation.js';
import {ToolList} from './tools.js';
import {byId, errorText} from './dom.js';
import {globalKeyAction} from './keys.js';
import {ModelsView} from './models.js';
import {IntegrationsView} from './integrations.js';
import {AccountView} from './account.js';
import {PluginsView} from './plugins.js';
import {folderOnFirstWork} from './project.js';
import {CapabilitiesView} from './capabilities.js';
import {SidePanel} from './panel.js';
import {EveryAgentList} from './every_agent.js';
import {TopBar} from './topbar.js';

export class Workspace {
  // focus: the page's FocusTeller, told what the side panel's viewers show.
  constructor(transport, focus) {
    this.call = transport.call;
    this.summary = null;
    this.runtime = null;
    const summary = () => this.summary;
    const act = (method, params) => this.act(method, params);
    const status = (text) => this.chat.setStatus(text);

    this.chat = new ChatView(
      {transcript: byId('transcript'), welcome: byId('welcome'), commands: byId('commands'), commandList: byId('command-list'),
       status: byId('status'), composer: byId('composer'), input: byId('input'), mode: byId('mode'), send: byId('send'),
       stop: byId('stop')},
      this.call,
      // In the window, /exit closes it as the bridge's quit does.
      {summary, act, applySummary: (next) => this.applySummary(next), leave: transport.desktop ? () => this.call('quit', {}) : null,
       beforeSend: folderOnFirstWork(this.call, {
         // A chat another computer holds works in that computer's folder.
         hereOf: () => (JSON.stringify(this.panel.ref) === JSON.stringify(this.panel.here) ? this.panel.here : null),
         summaryOf: summary,
         applySummary: (next) => this.applySummary(next),
       })},
    );
    this.topBar = new TopBar(
      {logo: byId('logo'), title: byId('title'), sessionTitle: byId('session-title'), modelLabel: byId('model-label'),
       projectPicker: byId('project-picker'), projectForm: byId('project-form'), projectName: byId('project-name'),
       projectPath: byId('project-path'), modelPicker: byId('model-picker'), modelForm: byId('model-form'),
       modelSpec: byId('model-spec'), modelsOpen: byId('models-open'), pluginsOpen: byId('plugins-open')},
      this.call,
      {summary, act, status, openModels: () => this.openModels(), openPlugins: () => this.openPlugins()},
    );
    this.dictation = new Dictation({button: byId('record'), input: byId('input'), line: byId('dictation')}, this.call);
    this.chatList = new ChatList({list: byId('chat-list'), newChat: byId('new-chat'), place: byId('new-chat-place')}, this.call,
      {act, status, desktop: transport.desktop});
    this.approvals = new ApprovalTray(byId('approvals'), this.call);
    this.heldPlace = new HeldPlace(byId('held-place'), this.call, {summary, keySent: () => this.topBar.forgetModels()});
    this.panel = new SidePanel(
      {agents: byId('agents'), tasks: byId('tasks'), detail: byId('task-detail'), status: byId('panel-status'), artifacts: byId('artifacts'), board: byId('board'), boardStatus: byId('board-status'), schedules: byId('schedules'), schedulesStatus: byId('schedules-status')},
      this.call,
      focus,
    );
    this.everyAgent = new EveryAgentList({list: byId('every-agent'), status: byId('every-agent-status')}, this.call);
    this.models = new ModelsView(
      {section: byId('models'), rows: byId('model-rows'), saved: byId('saved-keys'), status: byId('models-status')},
      this.call,
      () => heldPlaceName(this.summary),
    );
    this.integrations = new IntegrationsView(byId('integrations'), this.call);
    this.account = new AccountView(byId('account'), this.call, () => this.summary?.project?.id ?? null);
    this.plugins = new PluginsView(
      {section: byId('plugins'), rows: byId('plugin-rows'), form: byId('plugin-form'), input: byId('plugin-add'),
       status: byId('plugins-status'), choices: byId('marketplace-rows'), choiceForm: byId('marketplace-form'),
       choiceInput: byId('marketplace-add')},
      this.call,
    );
    this.capabilities = new CapabilitiesView(
      {section: byId('capabilities'), open: byId('capabilities-open'), rows: byId('capability-rows'),
       status: byId('capabilities-status')},
      this.call,
    );
    // The Capabilities view is opened from the Plugins view (the top bar has
    // no room for another button) and takes its place.
    byId('capabilities-open').addEventListener('click', () => this.plugins.close());
    this.attention = new AttentionList(
      {
        section: byId('attention'),
        count: byId('attention-count'),
        list: byId('attention-list'),
        notes: byId('attention-notes'),
        text: byId('attention-text'),
        badge: byId('side-count'),
      },
      this.call,
      {canGo: transport.desktop},
    );
    // In a narrow window the side panel opens over the chat from the top bar.
    byId('side-open').addEventListener('click', () => {
      const shown = byId('workspace').classList.toggle('side-shown');
      byId('side-open').setAttribute('aria-expanded', String(shown));
    });
    byId('side-close').addEventListener('click', () => this.closeSidePanel());
    this.computers = new ComputersView(byId('computers'), this.call, () => this.panel.ref);
    this.tools = new ToolList(byId('tool-list'), this.call, () => this.panel.ref);
    document.addEventListener('keydown', (event) => this.key(event));
  }

  // True when the side panel was open over the chat (Esc closes it first).
  closeSidePanel() {
    if (!byId('workspace').classList.contains('side-shown')) return false;
    byId('workspace').classList.remove('side-shown');
    byId('side-open').setAttribute('aria-expanded', 'false');
    return true;
  }

  openModels() {
    this.models.toggle();
    if (!byId('models').hidden) {
      this.integrations.refresh();
      this.account.refresh();
    }
  }

  openPlugins() {
    this.plugins.toggle();
    if (!byId('plugins').hidden) this.tools.refresh();
  }

  key(event) {
    if (event.key === 'Escape' && !event.defaultPrevented) {
      // Esc closes an open Models or Plugins view before it reaches the chat.
      if (this.models.close() || this.plugins.close() || this.capabilities.close() || this.closeSidePanel()) return;
      this.chat.escape();
      return;
    }
    const action = globalKeyAction(event);
    if (!action) return;
    event.preventDefault();
    if (action === 'commands') this.chat.toggleCommands();
    else if (action === 'new_session') this.chatList.startChatHere();
    else if (action === 'sidebar') byId('chats').classList.toggle('collapsed');
    else if (action === 'side_panel') byId('side-panel').classList.toggle('collapsed');
  }

  // ---- the snapshot ----

  snapshot(hello) {
    this.runtime = typeof hello.runtime === 'string' ? hello.runtime : null;
    if (hello.ui && typeof hello.ui === 'object') {
      this.topBar.applyUi(hello.ui);
      this.chat.setWelcome(hello.ui.welcome);
    }
    this.chat.setCommands(hello.commands);
    this.approvals.reset(hello.approvals);
    this.chat.setStatus('');
    this.applySummary(hello.summary, {force: true});
    this.chat.reset();
    // The running turn as far as the host kept it, then its history beside it.
    for (const event of Array.isArray(hello.live) ? hello.live : []) this.event(event);
    this.chat.loadTranscript(typeof hello.running === 'string' ? hello.running : null);
    this.chatList.markWorking(hello.working);
    this.topBar.loadProjects();
    this.attention.load();
    this.computers.load();
    this.computers.greet(hello);
    // Once a launch the account is checked with the service.
    if (!this.accountChecked) {
      this.accountChecked = true;
      this.account.refresh({check: true});
    }
  }

  applySummary(summary, {force = false} = {}) {
    if (!summary || typeof summary !== 'object') return;
    const before = this.summary;
    this.summary = summary;
    this.topBar.showSummary(summary);
    this.heldPlace.showSummary(summary);
    this.chat.showMode(summary);
    this.panel.setPlace(this.runtime, summary);
    this.everyAgent.load();
    const sessionChanged = before?.session?.id !== summary.session?.id;
    const projectChanged = before?.project?.id !== summary.project?.id;
    // A rename here or in another window names the project anew in the picker.
    const projectRenamed = before?.project?.name !== summary.project?.name;
    const titleChanged = before?.session?.title !== summary.session?.title;
    if (!force && sessionChanged) {
      this.chat.reset();
      this.chat.loadTranscript(null);
    }
    if (force || sessionChanged || projectChanged || titleChanged) this.chatList.load();
    if (!force && (projectChanged || projectRenamed)) this.topBar.loadProjects();
    this.topBar.selectProject();
  }

  // A call that answers the chat's summary (project, chat and model
  // changes): the answer when it went through, else false.
  async act(method, params) {
    this.chat.setStatus('');
    try {
      const answer = await this.call(method, params);
      this.applySummary(answer);
      return answer;
    } catch (error) {
      this.chat.setStatus(errorText(error));
      this.topBar.selectProject();
      return false;
    }
  }

  // ---- events ----

  event(event) {
    const mine = event.session === undefined || event.session === this.summary?.session?.id;
    this.chat.event(event, mine);
    switch (event.kind) {
      case 'turn_finished':
        if (!mine) break;
        this.panel.refreshArtifacts();
        if (event.summary) this.applySummary(event.summary);
        this.chat.sendQueued();
        break;
      case 'summary':
        this.chat.summaryEvent(() => this.applySummary(event.summary));
        break;
      case 'working':
        this.chatList.markWorking(event.working);
        break;
      case 'sessions':
        this.chatList.load();
        break;
      case 'place_changes':
        this.heldPlace.changesEvent(event);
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
        this.computers.setupEvent(event);
        break;
      case 'term':
        this.computers.terminalEvent(event);
        this.models.terminalEvent(event);
        break;
      case 'computer':
      case 'computer_action':
      case 'computer_hazard':
        this.computers.useEvent(event);
        break;
      case 'orch':
      case 'orch_lagged':
        this.panel.refresh();
        this.everyAgent.load();
        break;
      case 'orch_text':
        this.panel.agentTextPiece(event);
        break;
      case 'ext':
        if (event.name === 'devirir:job') this.models.jobEvent(event.payload);
        else if (['devirir:account', 'devirir:cloud', 'devirir:cloud_copy'].includes(event.name)) this.account.event(event.name, event.payload);
        break;
      default:
        break;
    }
  }
}
