// The views of the workspace and the one router between them. The address's
// hash names the view (#files); the chat is the view of an empty hash. Each
// view other than the chat is a section of its own that is read when it is
// shown and read again when the host's events say what it shows changed.
import {h} from './dom.js';
import {FileChanges, FilesView, fileCalls} from './files.js';
import {FocusTeller} from './focus.js';
import {GrantsView} from './grants.js';
import {TasksView} from './tasks.js';
import {WorkItemsView} from './workitems.js';
import {AutomationsView} from './automations.js';
import {CalendarView} from './calendar.js';
import {BrowserView} from './browser.js';
import {ProcessesView} from './processes.js';
import {TerminalView, projectShell} from './terminal.js';
import {SkillsView} from './skills.js';
import {UsageView} from './usage.js';
import {GroupsView} from './groups.js';
import {SettingsView} from './settings.js';

export const VIEWS = [
  ['chat', 'Chat'],
  ['tasks', 'Agents and tasks'],
  ['files', 'Files'],
  ['work', 'Work items'],
  ['automations', 'Automations'],
  ['calendar', 'Calendar'],
  ['grants', 'Grants'],
  ['browser', 'Browser'],
  ['processes', 'Processes'],
  ['skills', 'Skills'],
  ['usage', 'Usage'],
  ['groups', 'Group chats'],
  ['settings', 'Settings'],
];

export function viewOfHash(hash) {
  const name = String(hash ?? '').replace(/^#/, '');
  return VIEWS.some(([id]) => id === name) ? name : 'chat';
}

export class Views {
  // refOf: () => the current project's resource reference, or null; hereOf:
  // () => the same on this computer (they differ for a chat held elsewhere);
  // pair: the transport's maker of pairing codes; focus: the FocusTeller
  // told what the views show, the page's one when it has other viewers;
  // sendPart: the transport's sender of an upload's part as its bytes (none
  // in the window).
  constructor({bar, host, chat}, call, refOf, hereOf = refOf, pair = null, focus = new FocusTeller(call, refOf), sendPart = null) {
    this.bar = bar;
    this.focus = focus;
    this.host = host;
    this.chat = chat;
    this.refOf = refOf;
    this.place = null;
    const files = fileCalls(call, refOf, sendPart, hereOf);
    this.changes = new FileChanges(files, call, refOf);
    this.sections = new Map();
    this.views = new Map();
    const made = {
      tasks: (root) => new TasksView(root, call, refOf, hereOf, focus),
      files: (root) => {
        const view = new FilesView(root, files, focus.viewer((sentence) => view.focusRefused(sentence)));
        return view;
      },
      work: (root) => new WorkItemsView(root, call, refOf),
      automations: (root) => new AutomationsView(root, call, refOf),
      calendar: (root) => new CalendarView(root, call, refOf),
      grants: (root) => new GrantsView(root, call, refOf),
      browser: (root) => new BrowserView(root, call, refOf),
      // The project's Terminal sits under its processes.
      processes: (root) => {
        const view = new ProcessesView(root, call, refOf);
        const terminal = h('div', {class: 'project-terminal', id: 'project-terminal'});
        root.append(terminal);
        // The project's shell is this computer's, also beside a held chat.
        this.terminal = new TerminalView(terminal, call, refOf, projectShell(call, hereOf));
        return view;
      },
      skills: (root) => new SkillsView(root, call, refOf),
      usage: (root) => new UsageView(root, call, refOf),
      // Groups are of this computer's agents, whichever chat is open.
      groups: (root) => new GroupsView(root, call),
      settings: (root) => new SettingsView(root, call, pair),
    };
    for (const [id, make] of Object.entries(made)) {
      const root = h('section', {class: 'view', id: `view-${id}`, hidden: true});
      host.append(root);
      this.sections.set(id, root);
      this.views.set(id, make(root));
    }
    bar.replaceChildren(
      ...VIEWS.map(([id, label]) =>
        h('a', {href: id === 'chat' ? '#' : `#${id}`, class: 'view-link', dataset: {view: id}}, label),
      ),
    );
    globalThis.addEventListener('hashchange', () => this.route());
    this.current = null;
    this.route();
  }

  route() {
    const view = viewOfHash(globalThis.location.hash);
    if (view === this.current) return;
    this.current = view;
    document.body.dataset.view = view;
    this.chat.hidden = view !== 'chat';
    this.host.hidden = view === 'chat';
    for (const [id, root] of this.sections) root.hidden = id !== view;
    for (const link of this.bar.children) {
      if (link.dataset.view === view) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
    this.showCurrent();
  }

  showCurrent() {
    this.views.get(this.current)?.shown();
    if (this.current === 'processes') this.terminal.shown();
  }

  // The project in front of the person may have changed: the shown view is
  // read again for the new one.
  placeChanged() {
    const ref = this.refOf();
    const place = ref ? JSON.stringify(ref.location) : null;
    if (place === this.place) return;
    this.place = place;
    // What the person is looking at is told to the chat now in front.
    this.focus.follow();
    this.showCurrent();
  }

  event(event, mine) {
    switch (event.kind) {
      case 'event':
        if (!mine) break;
        if (Array.isArray(event.activity?.files)) this.views.get('files').changed(event.activity.files);
        break;
      case 'files_changed':
        if (event.project === this.refOf()?.location?.project) {
          this.views.get('files').changed(Array.isArray(event.paths) ? event.paths : null);
        }
        break;
      case 'orch':
      case 'orch_lagged':
        this.views.get('tasks').refresh();
        this.views.get('work').refresh();
        this.views.get('automations').refresh();
        this.views.get('calendar').refresh();
        this.views.get('groups').refresh();
        break;
      case 'ext':
        if (event.name === 'qiv:group') this.views.get('groups').changed(String(event.payload?.id ?? ''));
        // Signing in or out changes what the account's integrations are.
        if (event.name === 'devirir:account' && this.current === 'settings') this.views.get('settings').integrations.refresh();
        break;
      case 'summary':
        this.placeChanged();
        break;
      case 'turn_finished':
        this.placeChanged();
        this.views.get('work').refresh();
        this.views.get('usage').refresh();
        break;
      case 'approval':
        this.views.get('work').refresh();
        break;
      case 'proc':
        this.views.get('processes').event(event);
        break;
      case 'term':
        this.terminal.event(event);
        break;
      case 'approval_closed':
        this.views.get('grants').refresh();
        this.views.get('work').refresh();
        break;
      default:
        break;
    }
  }
}
