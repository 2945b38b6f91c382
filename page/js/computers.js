// The other computers this one knows, beside the waiting list: each saved
// computer with the state of its link, removal (with or without its runtime
// and store there), adding one by its address and one-time code or by an SSH
// host (whose set-up tells each step, and offers a Terminal when ssh needs the
// person: the set-up's command runs there for the person to answer, and once
// it ends the set-up can be tried again), and the agents' use of this
// computer's own applications (check the message app, review and accept a
// message that may have gone out, stop, and the last picture taken of the
// application in use; and, as the host tells them, who holds it, what an
// agent does there and a message that may have gone out).
// A host without these services answers that there is nothing here: the
// section then stays hidden.
import {clear, errorText, h, pictureOf, show, text} from './dom.js';
import {TerminalView} from './terminal.js';

const STATES = {
  starting: 'connecting',
  ok: 'linked',
  down: 'not answering',
  refused: 'signed this computer out: pair again',
  too_old: 'runs an older version',
};

// What a set-up over ssh is doing, by its step.
const SETUP_STEPS = {
  connect: 'connecting',
  look: 'looking at the computer',
  install: 'installing QIV there',
  start: 'starting it there',
  pair: 'pairing',
  tunnel: 'linking',
  remove: 'removing',
};

const HAZARDS = {
  draft_present: (app) => `A message typed in ${app} has not been sent.`,
  submitted_unconfirmed: (app) => `A message sent from ${app} may have gone out without being confirmed.`,
};

// The lines of the Computer's live state: who holds it, what an agent does
// there, and a message that may have gone out (or why that is not known).
export function computerLiveLines(holder, activity, hazard) {
  const lines = [];
  if (holder !== null && typeof holder === 'object') {
    lines.push({cls: 'computer-holder', words: `In use by ${text(holder.who) || text(holder.owner)}.`});
  }
  if (typeof activity === 'string' && activity !== '') lines.push({cls: 'computer-activity', words: activity});
  if (hazard !== null && typeof hazard === 'object') {
    const words = typeof hazard.error === 'string' ? hazard.error : HAZARDS[hazard.kind]?.(text(hazard.app));
    if (words) lines.push({cls: 'computer-hazard tone-warning', words});
  }
  return lines;
}

export function stateText(computer) {
  if (computer.busy) return 'being set up';
  return typeof computer.state === 'string' ? STATES[computer.state] ?? computer.state : 'not linked';
}

export class ComputersView {
  // root: the section the view fills; call: the transport's call; refOf:
  // the current project's reference, or null.
  constructor(root, call, refOf = () => null) {
    this.root = root;
    this.call = call;
    this.refOf = refOf;
    this.list = h('ul', {class: 'computers-list'});
    this.target = h('input', {class: 'computer-target', placeholder: 'SSH host or https:// address', list: 'computer-hosts', 'aria-label': 'Computer'});
    this.code = h('input', {class: 'computer-code', placeholder: 'One-time code', 'aria-label': 'One-time code', hidden: true});
    this.hosts = h('datalist', {id: 'computer-hosts'});
    this.target.addEventListener('input', () => show(this.code, this.byAddress()));
    this.form = h(
      'form',
      {class: 'computer-add inline-form', hidden: true, onsubmit: (event) => (event.preventDefault(), this.add())},
      this.target,
      this.code,
      this.hosts,
      h('button', {type: 'submit'}, 'Add'),
    );
    this.use = h('div', {class: 'computer-use', hidden: true});
    // Who holds the Computer, what an agent does with it and a message that
    // may have gone out: from the greeting, then from the host's events.
    this.live = h('div', {class: 'computer-live', hidden: true});
    this.holder = null;
    this.activity = '';
    this.hazard = null;
    this.status = h('p', {class: 'computers-status', role: 'status'});
    this.answering = null; // the target whose command the Terminal runs
    this.retry = h('button', {type: 'button', class: 'computer-again', hidden: true, onclick: () => this.setUpAgain()});
    this.hide = h('button', {type: 'button', class: 'computer-terminal-hide', onclick: () => this.hideTerminal()}, 'Hide');
    const screen = h('div', {class: 'computer-terminal-screen'});
    this.terminalBox = h(
      'div',
      {class: 'computer-terminal', hidden: true, role: 'dialog', 'aria-label': 'Terminal for a computer'},
      h('div', {class: 'computer-actions'}, this.retry, this.hide),
      screen,
    );
    this.terminal = new TerminalView(screen, call, null, {
      openLabel: 'Run it again',
      closeLabel: 'Close the Terminal',
      ended: 'The Terminal has ended.',
      closed: 'The Terminal is closed.',
      open: (size) => this.call('computer_terminal', {target: this.answering, ...size}),
      finished: () => show(this.retry, true),
    });
    root.replaceChildren(h('h2', {}, 'Computers'), this.list, this.form, this.use, this.live, this.status);
    // The Terminal lies over the chat, placed in the workspace's grid as the
    // Models view is: inside the side panel it would be as narrow as that.
    (root.closest?.('#workspace') ?? root).append(this.terminalBox);
    this.loading = null;
    this.again = false;
    // The message the last review found, until it is accepted.
    this.reviewed = null;
  }

  byAddress() {
    return this.target.value.trim().startsWith('http');
  }

  // Reads the computers and the computer use again; one read at a time. A
  // load asked for while a read runs reads once more after it, since that
  // read may have started before the change it is asked for.
  load() {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = (async () => {
      do {
        this.again = false;
        await this.read();
      } while (this.again);
    })().finally(() => {
      this.loading = null;
    });
    return this.loading;
  }

  async read() {
    try {
      const [saved, context] = await Promise.all([this.call('computers', {}), this.call('computer_context', {})]);
      const computers = Array.isArray(saved?.computers) ? saved.computers : [];
      const canAdd = saved?.can_add === true;
      this.drawComputers(computers);
      show(this.form, canAdd);
      if (canAdd) this.drawHosts(await this.call('computer_hosts', {}));
      this.drawUse(context);
      show(this.root, computers.length > 0 || canAdd || (context !== null && typeof context === 'object') || this.status.textContent !== '');
    } catch (error) {
      this.say(errorText(error));
    }
  }

  drawComputers(computers) {
    clear(this.list).append(
      ...computers.map((computer) => {
        const name = text(computer.name);
        const wholly = h('input', {type: 'checkbox', class: 'computer-delete-store'});
        return h(
          'li',
          {class: 'computer', dataset: {name, state: text(computer.state)}},
          h('strong', {class: 'computer-name'}, name),
          h('span', {class: 'computer-target-text tone-muted'}, ` ${text(computer.target)}`),
          h('span', {class: 'computer-state'}, ` ${stateText(computer)}`),
          h(
            'div',
            {class: 'computer-actions'},
            h('label', {}, wholly, ' and its store there'),
            h('button', {type: 'button', class: 'computer-remove', onclick: () => this.remove(name, wholly.checked, false)}, 'Remove'),
            h('button', {type: 'button', class: 'computer-remove-here', onclick: () => this.remove(name, false, true)}, 'Remove here only'),
          ),
        );
      }),
    );
  }

  drawHosts(hosts) {
    clear(this.hosts).append(
      ...(Array.isArray(hosts) ? hosts : []).map((host) =>
        h('option', {value: text(host.name)}, [text(host.user), text(host.hostname)].filter(Boolean).join('@')),
      ),
    );
  }

  drawUse(context) {
    clear(this.use);
    const on = context !== null && typeof context === 'object';
    show(this.use, on);
    if (!on) return;
    const line = context.on ? `Agents use this computer's applications${context.app ? `, now ${context.app}` : ''}.` : "Agents do not use this computer's applications.";
    this.use.append(
      h('p', {class: 'computer-use-line'}, line),
      context.permission === 'not_yet' ? h('p', {class: 'computer-use-help tone-warning'}, text(context.permission_help)) : null,
      h(
        'div',
        {class: 'computer-actions'},
        h('button', {type: 'button', class: 'computer-check', onclick: () => this.check()}, 'Check the message app'),
        h('button', {type: 'button', class: 'computer-review', onclick: () => this.review()}, 'Review'),
        h('button', {type: 'button', class: 'computer-stop', onclick: () => this.stop()}, 'Stop using it'),
        context.app ? h('button', {type: 'button', class: 'computer-picture', onclick: () => this.picture(text(context.app))}, `Picture of ${text(context.app)}`) : null,
      ),
    );
    const review = this.reviewed;
    if (review) {
      const app = text(review.app);
      const accept = h(
        'button',
        {type: 'button', class: 'computer-acknowledge', onclick: () => this.acknowledge(text(review.token))},
        `I checked ${app}: allow new drafts`,
      );
      this.use.append(h('p', {class: 'computer-review-line'}, HAZARDS[review.kind]?.(app) ?? '', ' ', accept));
    }
    if (this.shot && this.shot.app === context.app) this.use.append(this.shot.image);
  }

  // The greeting's holder and hazard; an activity is told only as it changes.
  greet(hello) {
    this.holder = hello?.computer ?? null;
    this.hazard = hello?.computer_hazard ?? null;
    this.activity = '';
    this.drawLive();
  }

  // The "computer", "computer_action" and "computer_hazard" events.
  useEvent(event) {
    if (event.kind === 'computer') this.holder = event.user ?? null;
    else if (event.kind === 'computer_action') this.activity = text(event.line);
    else if (event.kind === 'computer_hazard') this.hazard = event.hazard ?? null;
    this.drawLive();
  }

  drawLive() {
    const lines = computerLiveLines(this.holder, this.activity, this.hazard);
    clear(this.live).append(...lines.map(({cls, words}) => h('p', {class: cls}, words)));
    show(this.live, lines.length > 0);
    if (lines.length > 0) show(this.root, true);
  }

  // Runs one action; its words (or its failure) stay in the status line.
  async act(work) {
    this.status.textContent = '';
    try {
      const said = await work();
      if (typeof said === 'string') this.status.textContent = said;
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    await this.load();
  }

  add() {
    const target = this.target.value.trim();
    if (!target) return Promise.resolve();
    const params = this.byAddress() ? {target, code: this.code.value.trim()} : {target};
    return this.act(async () => {
      const added = await this.call('computer_add', params);
      this.target.value = '';
      this.code.value = '';
      show(this.code, false);
      // A set-up's own events tell how it goes from here.
      return added?.started ? undefined : `${text(added?.name)} is linked.`;
    });
  }

  // A set-up's step, its end or its failure as the host tells them; a
  // failure ssh needs the person for offers the Terminal that asks them.
  setupEvent(event) {
    const target = text(event.target);
    const failure = event.failure;
    if (failure !== null && typeof failure === 'object') {
      const answer =
        failure.terminal === true
          ? h('button', {type: 'button', class: 'computer-answer', onclick: () => this.answer(target)}, 'Answer in a Terminal')
          : null;
      this.status.replaceChildren(`${target}: ${text(failure.words)}`, ...(answer ? [' ', answer] : []));
      show(this.root, true);
    } else if (event.done === true) {
      this.say(`${text(event.name)} is linked.`);
    } else {
      this.say(`Setting up ${target}: ${SETUP_STEPS[event.step] ?? text(event.step)}.`);
    }
    return this.load();
  }

  // The set-up's command in the Terminal, for the person to answer there.
  // One Terminal at a time: another target's still running is closed, and
  // the same target's running one is shown again rather than run twice.
  async answer(target) {
    show(this.terminalBox, true);
    this.say(`A Terminal asks what ${target} needs. Add it again once it is answered.`);
    if (this.terminal.running()) {
      if (this.answering === target) return;
      await this.terminal.close();
    }
    this.answering = target;
    this.retry.textContent = `Set up ${target} again`;
    show(this.retry, false);
    await this.terminal.open();
  }

  // "term" events: the Terminal's own output and end.
  terminalEvent(event) {
    this.terminal.event(event);
  }

  // Hiding it ends what it runs: nothing else shows that Terminal again.
  hideTerminal() {
    if (this.terminal.running()) this.terminal.close();
    show(this.terminalBox, false);
  }

  // Once the Terminal is answered: the same set-up again.
  setUpAgain() {
    const target = this.answering;
    show(this.terminalBox, false);
    this.target.value = target;
    show(this.code, false);
    return this.add();
  }

  remove(name, deleteStore, hereOnly) {
    return this.act(async () => {
      await this.call('computer_remove', {name, delete_store: deleteStore, here_only: hereOnly});
      return `${name} is removed.`;
    });
  }

  check() {
    return this.act(async () => {
      const hazard = await this.call('computer_check', {});
      return hazard && HAZARDS[hazard.kind] ? HAZARDS[hazard.kind](text(hazard.app)) : 'Nothing waits in the message app.';
    });
  }

  review() {
    return this.act(async () => {
      const review = await this.call('computer_review', {});
      this.reviewed = review && typeof review === 'object' ? review : null;
    });
  }

  acknowledge(token) {
    return this.act(async () => {
      const done = await this.call('computer_acknowledge', {accepted_unverified: true, token});
      this.reviewed = null;
      return `New drafts are allowed in ${text(done?.app)}.`;
    });
  }

  // The last picture the agents took of the application, below its line.
  picture(app) {
    return this.act(async () => {
      const ref = this.refOf();
      if (!ref) throw new Error('No project is open.');
      // The picture is a picture resource of the project, not the project itself.
      const picture = await this.call('resource', {ref: {...ref, kind: 'picture', id: ''}, operation: {kind: 'computer_picture', input: {app}}});
      this.shot = {app, image: pictureOf(picture, 'computer-picture-image', `The last picture of ${app}`)};
    });
  }

  stop() {
    return this.act(async () => {
      const stopped = await this.call('computer_stop', {});
      return stopped?.stopped ? `Stopped using ${stopped.stopped}.` : 'Nothing was in use.';
    });
  }

  say(words) {
    this.status.textContent = words;
    show(this.root, true);
  }
}
