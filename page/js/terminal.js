// A Terminal on this computer, drawn by xterm.js: by default the project's
// shell, under its processes; the computers' view opens one on the command a
// set-up leaves for the person.
// Open asks the host for the Terminal (the project's is the same one again
// after a reload, with what it printed so far); its output comes as "term"
// events, each carrying the byte offset just past it, so a piece already
// drawn is skipped and a missed one is read back from the last offset drawn.
// Keys go out in order, each write numbered as a project Terminal's route
// wants.
import {errorText, h, text} from './dom.js';

let library = null;

// xterm.js and its fitting add-on, from the page's vendor files, on first use.
function xterm() {
  library ??= Promise.all([import('../vendor/xterm/xterm.mjs'), import('../vendor/xterm/addon-fit.mjs')]).then(
    ([core, fit]) => {
      document.head.append(h('link', {rel: 'stylesheet', href: new URL('../vendor/xterm/xterm.css', import.meta.url).href}));
      return {Terminal: core.Terminal, FitAddon: fit.FitAddon};
    },
  );
  return library;
}

const utf8 = new TextEncoder();

// What a "term" event means for a screen that has drawn up to `drawn`: the
// text to draw, nothing (already drawn), or a gap to read back.
export function placeOutput(drawn, event) {
  const end = Number(event.cursor);
  const data = text(event.data);
  const start = end - utf8.encode(data).length;
  if (end <= drawn) return {skip: true};
  if (start > drawn) return {gap: true};
  if (start === drawn) return {data, cursor: end};
  // Overlapping what is drawn: the tail past `drawn` only when it splits at
  // a character; otherwise read back.
  const bytes = utf8.encode(data).slice(drawn - start);
  const tail = new TextDecoder('utf-8', {fatal: false}).decode(bytes);
  return tail.includes('\uFFFD') ? {gap: true} : {data: tail, cursor: end};
}

// Whether a "term" event's reference is the opened Terminal's: a project
// Terminal's by its route, one without a route (a chat's, such as a
// set-up's) by its id, never by a route's.
export function sameTerminal(mine, ref) {
  const route = mine?.authority?.route;
  if (route) return ref?.authority?.route === route;
  return Boolean(mine?.id) && !ref?.authority?.route && ref?.id === mine.id && ref?.location?.runtime === mine.location?.runtime;
}

// The project's shell: what opens it and what the view says of it.
export function projectShell(call, refOf) {
  return {
    openLabel: 'Open the Terminal',
    closeLabel: 'Close the shell',
    ended: 'The shell has ended; open the Terminal again for a new one.',
    closed: 'The shell is closed; open the Terminal for a new one.',
    missing: () => (refOf() ? null : 'No project is open.'),
    open: (size) => call('project_terminal_open', {project: refOf().location.project, ...size}),
    // A tab that had the project's shell open opens it again after a reload.
    kept: () => (refOf() ? `qiv-terminal:${refOf().location.project}` : null),
  };
}

// Whether this tab had the Terminal under `key` open; set or forgotten.
function keptOpen(key, open) {
  if (!key) return false;
  try {
    if (open === undefined) return globalThis.sessionStorage?.getItem(key) === 'open';
    if (open) globalThis.sessionStorage?.setItem(key, 'open');
    else globalThis.sessionStorage?.removeItem(key);
  } catch {
    // A page without storage opens the Terminal when asked, as before.
  }
  return false;
}

export class TerminalView {
  // opening: what the view opens, {title?, openLabel, closeLabel, ended, closed,
  // missing?() => why it cannot open or null, open({cols, rows}) => the
  // host's answer, finished?() once the Terminal ended or was closed,
  // kept?() => the key under which the tab keeps that it is open, or null}.
  constructor(root, call, refOf, opening = projectShell(call, refOf)) {
    this.root = root;
    this.call = call;
    this.opening = opening;
    this.opened = null; // {ref, generation, cursor}
    this.sequence = 1;
    this.sending = Promise.resolve();
    this.pending = '';
    this.reading = false;
    this.again = false;
    this.screen = null;
    this.fit = null;
    this.attaching = null;
    this.openButton = h('button', {type: 'button', class: 'terminal-open', onclick: () => this.open()}, opening.openLabel);
    this.closeButton = h('button', {type: 'button', class: 'terminal-close', onclick: () => this.close()}, opening.closeLabel);
    this.status = h('p', {class: 'terminal-status', role: 'status'});
    this.host = h('div', {class: 'terminal-screen'});
    root.replaceChildren(h('h3', {}, opening.title ?? 'Terminal'), this.openButton, this.closeButton, this.status, this.host);
    globalThis.addEventListener('resize', () => this.fitted());
  }

  // Shown again after a reload, a Terminal this tab had open attaches by
  // itself.
  shown() {
    this.fitted();
    if (!this.opened && !this.attaching && keptOpen(this.opening.kept?.())) this.open();
  }

  async open() {
    if (this.attaching) return this.attaching;
    this.attaching = this.attach();
    try {
      await this.attaching;
    } finally {
      this.attaching = null;
    }
  }

  async attach() {
    const missing = this.opening.missing?.();
    if (missing) {
      this.status.textContent = missing;
      return;
    }
    this.status.textContent = '';
    delete this.root.dataset.ended;
    try {
      const {Terminal, FitAddon} = await xterm();
      if (!this.screen) {
        this.screen = new Terminal({convertEol: false, fontSize: 14, cursorBlink: false});
        this.fit = new FitAddon();
        this.screen.loadAddon(this.fit);
        this.screen.open(this.host);
        this.screen.onData((data) => this.type(data));
        this.screen.onResize(({cols, rows}) => this.resized(cols, rows));
      }
      this.fit.fit();
      const answer = await this.opening.open({cols: this.screen.cols, rows: this.screen.rows});
      this.opened = {ref: answer.ref, generation: answer.generation, cursor: Number(answer.cursor)};
      this.sequence = 1;
      this.screen.reset();
      this.screen.write(text(answer.history));
      this.root.dataset.session = text(answer.session);
      this.root.dataset.reattached = String(Boolean(answer.reattached));
      keptOpen(this.opening.kept?.(), true);
      if (answer.ended) this.finished(this.opening.ended);
      // Output its events brought before the answer did was not drawn: it
      // is read back from where the answer ends.
      this.readBack();
      // A size fitted before the Terminal was known reaches it now.
      this.resized(this.screen.cols, this.screen.rows);
      this.screen.focus();
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  operation(kind, input) {
    return this.call('resource', {ref: this.opened.ref, operation: {kind, input}});
  }

  // Keys in the order typed: one write at a time, each with the next number.
  type(data) {
    if (!this.opened) return;
    this.pending += data;
    this.sending = this.sending.then(async () => {
      if (!this.pending) return;
      const batch = this.pending;
      this.pending = '';
      const sequence = this.sequence++;
      try {
        await this.operation('terminal_write', {data: batch, sequence});
      } catch (error) {
        this.status.textContent = errorText(error);
      }
    });
  }

  fitted() {
    // Fitted only while it shows: a hidden screen measures nothing.
    if (!this.fit || this.root.offsetParent === null) return;
    this.fit.fit();
  }

  async resized(cols, rows) {
    this.root.dataset.cols = String(cols);
    this.root.dataset.rows = String(rows);
    if (!this.opened) return;
    try {
      await this.operation('terminal_resize', {cols, rows});
      if (this.root.dataset.cols === String(cols)) this.root.dataset.sentCols = String(cols);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  async readBack() {
    if (!this.opened) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    try {
      const back = await this.operation('terminal_read', {generation: this.opened.generation, after: this.opened.cursor});
      if (Number(back.cursor) > this.opened.cursor) {
        this.screen.write(text(back.data));
        this.opened.cursor = Number(back.cursor);
      }
    } catch (error) {
      this.status.textContent = errorText(error);
    } finally {
      this.reading = false;
    }
    // Output that came while the read was out is read after it.
    if (this.again) {
      this.again = false;
      this.readBack();
    }
  }

  // The Terminal's program ended, or the person closed it.
  finished(words) {
    this.status.textContent = words;
    this.root.dataset.ended = 'true';
    keptOpen(this.opening.kept?.(), false);
    this.opening.finished?.();
  }

  // Whether an opened Terminal's program still runs.
  running() {
    return this.opened !== null && this.root.dataset.ended !== 'true';
  }

  // A "term" event: drawn when it is this Terminal's and follows what is
  // drawn; the end of its program says so.
  event(event) {
    if (!this.opened || !sameTerminal(this.opened.ref, event.ref) || event.generation !== this.opened.generation) return;
    if (event.exit === true) {
      this.finished(this.opening.ended);
      return;
    }
    if (this.reading) {
      this.again = true;
      return;
    }
    const placed = placeOutput(this.opened.cursor, event);
    if (placed.gap) {
      this.readBack();
    } else if (!placed.skip) {
      this.screen.write(placed.data);
      this.opened.cursor = placed.cursor;
    }
  }

  // Closing ends the Terminal's program; the next Open starts a new one.
  async close() {
    if (!this.opened) return;
    try {
      await this.operation('terminal_close', null);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    this.opened = null;
    this.finished(this.opening.closed);
  }
}
