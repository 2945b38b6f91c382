// The Capabilities view: what agents can be given, one row each with its
// label, what it lets an agent do, its state, the account that serves it and,
// when it cannot be used, why. Connect opens the sign-in address the host
// answers in a new tab (http and https addresses only); Disconnect lets the
// account go; a row the person can switch has an on/off switch.
import {errorText, h, hideShown, show, text} from './dom.js';

const STATE_WORDS = {ready: 'ready', connect: 'connect', off: 'off', unavailable: 'unavailable'};

// Only a web address may be opened from an answer.
function webAddress(url) {
  try {
    const parsed = new URL(String(url));
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}

// A revocation the provider did not confirm leaves QIV's access in place
// there, so the person is told where to remove it.
function disconnectedText(gone, row) {
  const name = text(gone?.name);
  if (gone?.revoked !== false) return `Disconnected ${name}.`;
  const provider = text(row?.provider) || 'the provider';
  return `Disconnected ${name} here, but ${provider} did not confirm that QIV's access is revoked: `
    + `remove it in your ${provider} account.`;
}

export class CapabilitiesView {
  constructor({section, open, rows, status}, call, openTab = (url) => window.open(url, '_blank', 'noopener')) {
    this.parts = {section, rows, status};
    this.call = call;
    this.openTab = openTab;
    section.prepend(h('button', {type: 'button', class: 'panel-close', onclick: () => this.close()}, 'Close'));
    open.addEventListener('click', () => this.toggle());
  }

  toggle() {
    const opening = this.parts.section.hidden;
    show(this.parts.section, opening);
    if (opening) this.refresh();
  }

  // True when the view was open.
  close() {
    return hideShown(this.parts.section);
  }

  say(message) {
    this.parts.status.textContent = message;
  }

  async refresh() {
    try {
      const rows = await this.call('capabilities', {});
      this.draw(Array.isArray(rows) ? rows : []);
    } catch (error) {
      this.say(errorText(error));
    }
  }

  async act(method, params, done) {
    try {
      const answer = await this.call(method, params);
      this.say(done(answer));
    } catch (error) {
      this.say(errorText(error));
    }
    await this.refresh();
  }

  async connect(id) {
    try {
      const answer = await this.call('capability_connect', {id});
      const url = webAddress(answer?.url);
      if (url === null) {
        this.say('The sign-in address is not a web address.');
        return;
      }
      this.openTab(url);
      this.say('Finish the sign-in in the new tab, then come back here.');
    } catch (error) {
      this.say(errorText(error));
    }
  }

  draw(rows) {
    if (rows.length === 0) {
      this.parts.rows.replaceChildren(h('li', {class: 'capability-none'}, 'This app gives its agents no capabilities yet.'));
      return;
    }
    this.parts.rows.replaceChildren(...rows.map((row) => this.row(row)));
  }

  row(row) {
    const id = text(row?.id);
    const state = STATE_WORDS[row?.state] ?? 'unavailable';
    const controls = [];
    if (state === 'connect') {
      controls.push(h('button', {type: 'button', onclick: () => this.connect(id)}, 'Connect'));
    }
    if (state === 'ready' && row?.account) {
      controls.push(
        h('button', {type: 'button', onclick: () => this.act('capability_disconnect', {id}, (gone) => disconnectedText(gone, row))},
          'Disconnect'),
      );
    }
    if (row?.switch === true) {
      const on = state !== 'off';
      controls.push(
        h('button', {type: 'button', class: 'capability-switch', 'aria-pressed': String(on),
                     onclick: () => this.act('capability_turn', {id, on: !on}, () => '')},
          on ? 'On' : 'Off'),
      );
    }
    // Blanks between the parts, so that the row reads as words wherever its
    // text is taken (a copy, a reader), not only where the gaps show.
    const parts = [
      h('span', {class: 'capability-label'}, text(row?.label)),
      h('span', {class: 'capability-says'}, text(row?.says)),
      h('span', {class: 'capability-state'}, state),
      h('span', {class: 'capability-account'}, text(row?.account)),
      h('span', {class: 'capability-why'}, text(row?.why)),
      ...controls,
    ];
    return h('li', {class: 'capability-row', dataset: {capability: id, state}}, ...parts.flatMap((part, i) => (i ? [' ', part] : [part])));
  }
}
