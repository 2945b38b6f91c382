// The project's Terminal, under its processes: its shell on this computer,
// drawn by xterm.js.
// Open asks the host for the project's Terminal (the same one again after a
// reload, with what it printed so far); its output comes as "term" events,
// each carrying the byte offset just past it, so a piece already drawn is
// skipped and a missed one is read back from the last offset drawn. Keys go
// out in order, each write numbered as the Terminal's route wants.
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

export class TerminalView {
  constructor(root, call, refOf) {
    this.root = root;
    this.call = call;
    this.refOf = refOf;
    this.opened = null; // {ref, generation, cursor}
    this.sequence = 1;
    this.sending = Promise.resolve();
    this.pending = '';
    this.reading = false;
    this.again = false;
    this.screen = null;
    this.fit = null;
    this.openButton = h('button', {type: 'button', class: 'terminal-open', onclick: () => this.open()}, 'Open the Terminal');
    this.closeButton = h('button', {type: 'button', class: 'terminal-close', onclick: () => this.close()}, 'Close the shell');
    this.status = h('p', {class: 'terminal-status', role: 'status'});
    this.host = h('div', {class: 'terminal-screen'});
    root.replaceChildren(h('h3', {}, 'Terminal'), this.openButton, this.closeButton, this.status, this.host);
    globalThis.addEventListener('resize', () => this.fitted());
  }

  shown() {
    this.fitted();
  }

  async open() {
    const ref = this.refOf();
    if (!ref) {
      this.status.textContent = 'No project is open.';
      return;
    }
    this.status.textContent = '';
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
      const answer = await this.call('project_terminal_open', {
        project: ref.location.project,
        cols: this.screen.cols,
        rows: this.screen.rows,
      });
      this.opened = {ref: answer.ref, generation: answer.generation, cursor: Number(answer.cursor)};
      this.sequence = 1;
      this.screen.reset();
      this.screen.write(text(answer.history));
      this.root.dataset.session = text(answer.session);
      this.root.dataset.reattached = String(Boolean(answer.reattached));
      if (answer.ended) this.status.textContent = 'The shell has ended; open the Terminal again for a new one.';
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

  // A "term" event: drawn when it is this Terminal's route and follows what
  // is drawn; the end of the shell says so.
  event(event) {
    const mine = this.opened?.ref?.authority?.route;
    if (!mine || event.ref?.authority?.route !== mine || event.generation !== this.opened.generation) return;
    if (event.exit === true) {
      this.status.textContent = 'The shell has ended; open the Terminal again for a new one.';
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

  // Closing ends the shell; the next Open starts a new one.
  async close() {
    if (!this.opened) return;
    try {
      await this.operation('terminal_close', null);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
    this.opened = null;
    this.status.textContent = 'The shell is closed; open the Terminal for a new one.';
  }
}
