// The list of what waits for the person, here and on linked computers:
// questions first (a button per answer), then failed and finished work, each
// with Open (its full text; opening also marks it seen) and Clear. The host
// orders the items; the list is read again whenever the host says attention
// may have changed, and after each action taken from it.
import {clear, errorText, h, show} from './dom.js';

export class AttentionList {
  // els: {section, count, list, notes, text}; call: the transport's call.
  constructor(els, call) {
    this.els = els;
    this.call = call;
    this.loading = null;
    this.again = false;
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
    this.els.count.textContent = items.length ? String(items.length) : '';
    clear(this.els.list).append(...items.map((item) => this.row(item)));
    clear(this.els.notes).append(...notes.map((note) => h('li', {class: 'tone-muted'}, String(note))));
    show(this.els.section, items.length > 0 || notes.length > 0);
  }

  row(item) {
    const status = h('p', {class: 'attention-status', role: 'status'});
    const where = {runtime: typeof item.runtime === 'string' ? item.runtime : '', id: String(item.id)};
    const buttons = [];
    if (item.kind === 'question') {
      for (const choice of Array.isArray(item.choices) ? item.choices : []) {
        buttons.push(
          h(
            'button',
            {type: 'button', class: `choice choice-${choice.decision}`, onclick: () => this.answer(where, choice.decision, status)},
            String(choice.label ?? choice.decision),
          ),
        );
      }
    }
    buttons.push(h('button', {type: 'button', class: 'attention-open', onclick: () => this.open(where, status)}, 'Open'));
    if (item.kind !== 'question') {
      buttons.push(h('button', {type: 'button', class: 'attention-clear', onclick: () => this.clearItem(where, status)}, 'Clear'));
    }
    return h(
      'li',
      {class: `attention-item attention-${item.kind}`, dataset: {id: where.id, kind: String(item.kind)}},
      h('strong', {class: 'attention-title'}, String(item.title ?? '')),
      h('span', {class: 'attention-place tone-muted'}, String(item.place ?? '')),
      h('p', {class: 'attention-line'}, String(item.line ?? '')),
      h('div', {class: 'attention-actions'}, buttons),
      status,
    );
  }

  async act(status, work) {
    status.textContent = '';
    try {
      await work();
    } catch (error) {
      status.textContent = errorText(error);
    }
    this.load();
  }

  answer(where, decision, status) {
    return this.act(status, () =>
      where.runtime
        ? this.call('attention_answer', {runtime: where.runtime, id: where.id, decision})
        : this.call('approve', {id: where.id, decision}),
    );
  }

  open(where, status) {
    return this.act(status, async () => {
      const opened = await this.call('attention_open', where);
      const text = typeof opened?.text === 'string' ? opened.text : opened?.line;
      this.els.text.textContent = typeof text === 'string' ? text : '';
      show(this.els.text, typeof text === 'string' && text !== '');
    });
  }

  clearItem(where, status) {
    return this.act(status, () => this.call('attention_clear', where));
  }

  say(text) {
    this.els.notes.replaceChildren(h('li', {class: 'tone-warning'}, text));
    show(this.els.section, true);
  }
}
