// The list of what waits for the person, here and on linked computers:
// questions first (a button per answer, here or on a linked computer), then
// failed and finished work, each
// with Open (its full text; opening also marks it seen) and Clear; work of a
// chat here also has Clear chat, which marks all of that chat's finished and
// failed work seen. An item waiting on a linked computer has Go there, which
// opens that computer's page at the item; only this computer's window can, so
// a page served to a browser says where to open it instead.
// The host orders the items; the list is read again whenever the host says
// attention may have changed, and after each action taken from it. A
// refusal is said on its item's row, or under the list once the item has
// left it (answered elsewhere first).
import {clear, errorText, h, show} from './dom.js';

export class AttentionList {
  // els: {section, count, list, notes, text, badge (the count again, where
  // the panel is opened from)}; call: the transport's call;
  // canGo: whether this page is the window, the only place Go there can open.
  constructor(els, call, {canGo = true} = {}) {
    this.els = els;
    this.call = call;
    this.canGo = canGo;
    this.loading = null;
    this.again = false;
    // What went wrong with the last action on an item, by item, with the
    // item's title: the list is drawn again after every action, so the words
    // must outlive the row.
    this.problems = new Map();
    // The words of those whose item has left the list meanwhile (a question
    // answered in another tab or on the other computer first): said under
    // the list until the person acts on it again.
    this.gone = [];
  }

  // Reads the list again; a read asked for while one runs is made once after it.
  load() {
    if (this.loading) {
      this.again = true;
      return this.loading;
    }
    this.loading = this.call('attention_all', {})
      .then(
        (answer) => this.draw(answer),
        (error) => this.say(errorText(error)),
      )
      .finally(() => {
        this.loading = null;
        if (this.again) {
          this.again = false;
          this.load();
        }
      });
    return this.loading;
  }

  draw(answer) {
    const items = Array.isArray(answer?.items) ? answer.items : [];
    const notes = [
      ...(Array.isArray(answer?.notes) ? answer.notes : []),
      ...(Array.isArray(answer?.away) ? answer.away : []).map((name) => `${name} is not answering; what waits there may be out of date.`),
    ];
    const present = new Set(items.map((item) => itemKey(item)));
    for (const [key, problem] of this.problems) {
      if (present.has(key)) continue;
      this.problems.delete(key);
      this.gone.push(problem.title ? `${problem.title}: ${problem.text}` : problem.text);
    }
    this.els.count.textContent = items.length ? String(items.length) : '';
    if (this.els.badge) this.els.badge.textContent = this.els.count.textContent;
    clear(this.els.list).append(...items.map((item) => this.row(item)));
    clear(this.els.notes).append(
      ...notes.map((note) => h('li', {class: 'tone-muted'}, String(note))),
      ...this.gone.map((said) => h('li', {class: 'attention-gone tone-error', role: 'status'}, said)),
    );
    show(this.els.section, items.length > 0 || notes.length > 0 || this.gone.length > 0);
  }

  row(item) {
    const where = {runtime: typeof item.runtime === 'string' ? item.runtime : '', id: String(item.id)};
    const title = String(item.title ?? '');
    const status = h('p', {class: 'attention-status', role: 'status'}, this.problems.get(itemKey(item))?.text ?? '');
    const buttons = [];
    // A question waiting on a linked computer is answered from here too: this
    // computer forwards the person's answer, and that computer decides.
    if (item.kind === 'question') {
      for (const choice of Array.isArray(item.choices) ? item.choices : []) {
        buttons.push(
          h(
            'button',
            {type: 'button', class: `choice choice-${choice.decision}`, onclick: () => this.answer(where, choice.decision, title)},
            String(choice.label ?? choice.decision),
          ),
        );
      }
    }
    buttons.push(h('button', {type: 'button', class: 'attention-open', onclick: () => this.open(where, title)}, 'Open'));
    if (item.kind !== 'question') {
      buttons.push(h('button', {type: 'button', class: 'attention-clear', onclick: () => this.clearItem(where, title)}, 'Clear'));
      if (!where.runtime && typeof item.chat === 'string' && item.chat !== '') {
        buttons.push(
          h(
            'button',
            {type: 'button', class: 'attention-seen', title: "Clear all of this chat's finished and failed work", onclick: () => this.seen(where, item.chat, title)},
            'Clear chat',
          ),
        );
      }
    }
    if (where.runtime && this.canGo) {
      buttons.push(h('button', {type: 'button', class: 'attention-go', onclick: () => this.go(where, title)}, 'Go there'));
    } else if (where.runtime) {
      buttons.push(h('span', {class: 'attention-go-where tone-muted'}, `Open it from this computer's window or on ${String(item.place ?? where.runtime)}`));
    }
    return h(
      'li',
      {class: `attention-item attention-${item.kind}`, dataset: {id: where.id, kind: String(item.kind)}},
      h('strong', {class: 'attention-title'}, title),
      h('span', {class: 'attention-place tone-muted'}, String(item.place ?? '')),
      h('p', {class: 'attention-line'}, String(item.line ?? '')),
      h('div', {class: 'attention-actions'}, buttons),
      status,
    );
  }

  // `title` names the item in the words of a refusal that outlives its row.
  async act(where, work, title = '') {
    const key = itemKey(where);
    this.problems.delete(key);
    this.gone = [];
    try {
      await work();
    } catch (error) {
      this.problems.set(key, {text: errorText(error), title});
    }
    await this.load();
  }

  answer(where, decision, title) {
    return this.act(
      where,
      () =>
        where.runtime
          ? this.call('attention_answer', {runtime: where.runtime, id: where.id, decision})
          : this.call('approve', {id: where.id, decision}),
      title,
    );
  }

  open(where, title) {
    return this.act(where, async () => {
      const opened = await this.call('attention_open', where);
      const text = typeof opened?.text === 'string' ? opened.text : opened?.line;
      this.els.text.textContent = typeof text === 'string' ? text : '';
      show(this.els.text, typeof text === 'string' && text !== '');
    }, title);
  }

  clearItem(where, title) {
    return this.act(where, () => this.call('attention_clear', where), title);
  }

  seen(where, session, title) {
    return this.act(where, () => this.call('attention_seen', {session}), title);
  }

  go(where, title) {
    return this.act(where, () => this.call('attention_go', where), title);
  }

  say(text) {
    this.els.notes.replaceChildren(h('li', {class: 'tone-warning'}, text));
    show(this.els.section, true);
  }
}

// An item's identity in the list: its runtime (empty here) and its id.
function itemKey(item) {
  return `${typeof item.runtime === 'string' ? item.runtime : ''}\n${String(item.id)}`;
}
