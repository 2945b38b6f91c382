// The chat in front of the person: its transcript (the turns as they run and
// as the store kept them), the welcome of an empty chat, the message box
// with send, steer, queue and stop, the execution mode, the command list and
// the status line where a refusal is said. Queued messages are kept in the
// tab's session storage, per chat, so a reload finds them; they are listed
// above the message box, each with Remove.
import {takeUndelivered} from './chats.js';
import {clear, errorText, h, show} from './dom.js';
import {isCommandLine, keyAction} from './keys.js';
import {renderReport} from './reports.js';
import {TurnView} from './turn.js';

// Session storage of the tab: {session id: [queued texts]}.
const QUEUE_KEY = 'qiv.queued';
// The host's refusal of a mode change made against a summary another window
// has since changed.
const STALE_MODE = 'the execution mode changed in another window';

// The line of a steering message the turn ended without taking in.
const notDelivered = (text) => `Not delivered; back in the message box: ${text}`;

function readQueues() {
  try {
    const all = JSON.parse(sessionStorage.getItem(QUEUE_KEY) ?? '{}');
    return all && typeof all === 'object' && !Array.isArray(all) ? all : {};
  } catch {
    return {};
  }
}

export class ChatView {
  // summary: () => the chat's summary as last shown; act(method, params):
  // a call that answers a summary, true when it went through;
  // applySummary(summary): shows a summary the chat's own calls answered;
  // leave: () => closes the program's window, null in a page; beforeSend:
  // what a message waits for, whose failure keeps it from going.
  constructor(parts, call, {summary, act, applySummary, leave = null, beforeSend = async () => {}}) {
    this.parts = parts;
    this.call = call;
    this.summary = summary;
    this.act = act;
    this.applySummary = applySummary;
    this.leave = leave;
    this.beforeSend = beforeSend;
    this.working = false;
    this.steers = []; // {text, line}: what this tab steered the running turn with
    this.welcome = null;
    this.commands = [];
    // The host says the chat's summary after every command before it
    // answers, yet that event may reach the page after the answer: a report
    // shown ahead of it goes along when it moves the chat to another session.
    this.summaryEvents = 0;
    this.unsettled = null; // the report shown ahead of its command's summary
    this.carried = null;   // that report while its summary is applied
    this.turns = new TurnView(parts.transcript);
    this.input = parts.input;
    this.queueList = h('ul', {id: 'queued', class: 'queued', 'aria-label': 'Queued messages'});
    parts.composer.before(this.queueList);
    this.wire();
  }

  wire() {
    this.parts.composer.addEventListener('submit', (event) => {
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
    // A "/" that starts the box offers the commands its word begins.
    this.input.addEventListener('input', () => this.offerCommands());
    this.parts.stop.addEventListener('click', () => this.cancel());
    this.parts.mode.addEventListener('change', (event) => this.changeMode(event.target.value));
  }

  // A chat shown afresh: no turns, none running.
  reset() {
    const kept = this.carried;
    this.carried = null;
    this.unsettled = null;
    this.turns.clear();
    this.setWorking(false);
    if (kept) this.turns.showReport(kept);
  }

  // `apply` shows the summary of a `summary` event.
  summaryEvent(apply) {
    this.summaryEvents += 1;
    this.carried = this.unsettled;
    this.unsettled = null;
    try {
      apply();
    } finally {
      this.carried = null;
    }
  }

  setWelcome(welcome) {
    this.welcome = welcome ?? null;
    this.drawWelcome();
  }

  drawWelcome() {
    const root = this.parts.welcome;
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

  showMode(summary) {
    if (typeof summary.execution_mode !== 'string') return;
    this.parts.mode.value = summary.execution_mode;
    document.body.dataset.mode = summary.execution_mode;
  }

  async loadTranscript(running) {
    const session = this.summary()?.session?.id;
    if (typeof session !== 'string') return;
    try {
      // The chat read's transcript carries each turn's activity lines and the
      // posts made after it.
      const read = await this.call('chat_read', {session});
      if (this.summary()?.session?.id !== session) return;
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
    // What was queued before a reload or in another chat of this tab: shown,
    // and sent now when the turn it waited for has ended meanwhile.
    this.drawQueue();
    this.sendQueued();
  }

  // The events of this chat's turns; `mine` says the event is of this chat.
  event(event, mine) {
    if (!mine) return;
    switch (event.kind) {
      case 'turn_started':
        this.turns.started(event.input);
        this.steers = [];
        this.setWorking(true);
        break;
      case 'text':
        this.turns.text(event.text);
        break;
      case 'event':
        if (event.event?.type === 'text_withdrawn') this.turns.withdraw(event.event.text);
        if (event.event?.type === 'step') this.turns.narrate();
        this.turns.step(event.activity);
        break;
      case 'turn_cleanup':
        this.turns.note(String(event.message ?? ''), 'warning');
        break;
      case 'turn_finished':
        this.turns.finished(event);
        this.setWorking(false);
        this.takeBackSteers(event.undelivered);
        break;
      case 'post':
        this.turns.post(event.post);
        break;
      default:
        break;
    }
  }

  // ---- the message box ----

  setWorking(working) {
    this.working = working;
    document.body.classList.toggle('working', working);
    this.parts.stop.disabled = !working;
    this.parts.send.textContent = working ? 'Steer' : 'Send';
    this.drawWelcome();
  }

  setStatus(text) {
    this.parts.status.textContent = text;
  }

  // action: 'send', 'steer', 'queue', 'command', or null to choose by the line.
  async submit(action) {
    const text = this.input.value;
    if (text.trim() === '') return;
    this.input.value = '';
    this.offerCommands();
    await this.submitText(text, action);
  }

  // A line as if typed and sent with `action` (null: chosen by the line).
  async submitText(text, action) {
    const chosen = action ?? (isCommandLine(text) ? 'command' : this.working ? 'steer' : 'send');
    this.setStatus('');
    if (chosen === 'queue') {
      this.setQueue([...this.queue(), text]);
      this.turns.note(`Queued for after this turn: ${text}`);
      return;
    }
    try {
      if (chosen === 'command') await this.command(text);
      else if (chosen === 'steer') await this.steer(text);
      else await this.send(text);
    } catch (error) {
      // Nothing the person typed is lost to a refusal (a message the store
      // could not keep included), nor what they typed since.
      this.giveBack(text);
      this.setStatus(errorText(error));
    }
  }

  // Text that did not go out, back ahead of what the box holds now.
  giveBack(text) {
    this.input.value = this.input.value ? `${text}\n${this.input.value}` : text;
  }

  // A remark for the running turn. It is counted as sent before the host
  // answers: the turn may end, listing it undelivered, and that event may
  // arrive here before the answer does.
  async steer(text) {
    const entry = {text, line: null, back: false};
    this.steers.push(entry);
    try {
      await this.call('steer', {text, session: this.summary()?.session?.id ?? ''});
    } catch (error) {
      this.steers = this.steers.filter((sent) => sent !== entry);
      if (!entry.back) throw error;
      this.setStatus(errorText(error));
      return;
    }
    entry.line = entry.back
      ? this.turns.note(notDelivered(text), 'warning')
      : this.turns.note(`Sent to the agent: ${text}`);
  }

  // The steering messages this tab sent that the turn ended without taking
  // in go back into this tab's message box, and their lines say so.
  takeBackSteers(undelivered) {
    const back = takeUndelivered(this.steers, undelivered);
    this.steers = [];
    if (!back.length) return;
    for (const entry of back) {
      entry.back = true;
      if (entry.line) {
        entry.line.textContent = notDelivered(entry.text);
        entry.line.className = 'activity-line tone-warning';
      }
    }
    this.giveBack(back.map((entry) => entry.text).join('\n'));
  }

  async send(text) {
    await this.beforeSend();
    const params = {text};
    const summary = this.summary();
    if (typeof summary?.execution_mode === 'string') {
      params.execution_mode = summary.execution_mode;
      params.execution_mode_revision = summary.execution_mode_revision ?? 0;
    }
    return this.call('send', params);
  }

  // ---- the queue ----

  // The messages queued for the shown chat, oldest first.
  queue() {
    const all = readQueues();
    const mine = all[this.summary()?.session?.id ?? ''];
    return Array.isArray(mine) ? mine.filter((text) => typeof text === 'string') : [];
  }

  setQueue(texts) {
    const session = this.summary()?.session?.id;
    if (typeof session !== 'string') return;
    const all = readQueues();
    if (texts.length) all[session] = texts;
    else delete all[session];
    try {
      sessionStorage.setItem(QUEUE_KEY, JSON.stringify(all));
    } catch {
      // A tab without storage keeps nothing over a reload; the list still shows.
    }
    this.drawQueue(texts);
  }

  drawQueue(texts = this.queue()) {
    this.queueList.replaceChildren(
      ...texts.map((text, index) =>
        h(
          'li',
          {class: 'queued-message'},
          h('span', {class: 'queued-text', title: text}, text),
          h('button', {type: 'button', class: 'queued-remove', onclick: () => this.unqueue(index, text)}, 'Remove'),
        ),
      ),
    );
    show(this.queueList, texts.length > 0);
  }

  unqueue(index, text) {
    const texts = this.queue();
    // The list may have moved on since it was drawn: remove that very message.
    const at = texts[index] === text ? index : texts.indexOf(text);
    if (at < 0) return;
    texts.splice(at, 1);
    this.setQueue(texts);
  }

  async sendQueued() {
    const texts = this.queue();
    if (!texts.length || this.working) return;
    const text = texts.shift();
    this.setQueue(texts);
    try {
      await this.send(text);
    } catch (error) {
      this.giveBack(text);
      this.setStatus(errorText(error));
    }
  }

  async command(line) {
    const summariesBefore = this.summaryEvents;
    const reply = await this.call('command', {line});
    const effect = reply?.effect;
    if (effect?.type === 'clear_view') {
      this.turns.clear();
    } else if (effect?.type === 'open' && typeof effect.text === 'string') {
      await this.act('open_session', {id: effect.text});
    } else if (effect?.type === 'exit' && this.leave) {
      // The window ends the program; when it cannot, the person still learns how to leave.
      try {
        await this.leave();
      } catch {
        this.turns.showReport(h('p', {class: 'command-note tone-muted'}, 'Close the window to leave. The session is saved.'));
      }
    } else if (effect?.type === 'exit') {
      // A page has no session to leave: it says what leaving means here.
      this.turns.showReport(h('p', {class: 'command-note tone-muted'}, 'This chat is saved: choose another on the left, or close this tab to leave.'));
    }
    if (Array.isArray(reply?.report?.blocks) && (reply.report.blocks.length || reply.report.title)) {
      const report = renderReport(reply.report, (next) => this.runLine(next));
      this.turns.showReport(report);
      if (this.summaryEvents === summariesBefore) this.unsettled = report;
    }
    this.drawWelcome();
  }

  // A line a report offers (a row, a button) runs as if typed, while what
  // the person has in the message box stays there.
  runLine(line) {
    return this.submitText(line, null);
  }

  async cancel() {
    try {
      await this.call('cancel', {session: this.summary()?.session?.id ?? ''});
    } catch (error) {
      this.setStatus(errorText(error));
    }
  }

  async changeMode(mode) {
    const ask = async () => this.applySummary(await this.call('execution_mode', {mode, revision: this.summary()?.execution_mode_revision ?? 0}));
    try {
      try {
        await ask();
      } catch (error) {
        // Changed in another window before this page heard of it: the
        // summary as it is now, then the person's choice again.
        if (errorText(error) !== STALE_MODE) throw error;
        this.applySummary(await this.call('summary', {}));
        await ask();
      }
    } catch (error) {
      const shown = this.summary()?.execution_mode;
      if (typeof shown === 'string') this.parts.mode.value = shown;
      this.setStatus(errorText(error));
    }
  }

  // Escape closes the command list, or else stops the running turn.
  escape() {
    if (!this.parts.commands.hidden) show(this.parts.commands, false);
    else if (this.working) this.cancel();
  }

  // ---- commands ----

  setCommands(commands) {
    this.commands = Array.isArray(commands) ? commands : [];
    this.parts.commandList.replaceChildren(
      ...this.commands.map((command) =>
        h(
          'li',
          {dataset: {command: String(command.name ?? '')}},
          h(
            'button',
            {
              type: 'button',
              onclick: () => {
                this.fillInput(`/${command.name} `);
                show(this.parts.commands, false);
              },
            },
            h('span', {class: 'command-name'}, `/${command.name}`),
            h('span', {class: 'command-summary'}, String(command.summary ?? '')),
          ),
        ),
      ),
    );
  }

  // The list narrowed to the commands whose name begins with what follows
  // the "/" the box starts with; hidden once the line is more than a word.
  offerCommands() {
    const typed = /^\/(\S*)$/.exec(this.input.value);
    let any = false;
    for (const item of this.parts.commandList.children) {
      const fits = typed !== null && item.dataset.command.startsWith(typed[1].toLowerCase());
      item.hidden = !fits;
      any ||= fits;
    }
    if (typed || this.offering) show(this.parts.commands, any);
    this.offering = any;
  }

  toggleCommands() {
    for (const item of this.parts.commandList.children) item.hidden = false;
    this.offering = false;
    const panel = this.parts.commands;
    show(panel, panel.hidden);
    if (panel.hidden) this.input.focus();
  }
}
