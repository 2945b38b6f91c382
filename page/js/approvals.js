// Approval cards: one per action or question that waits for the person, a
// button per choice the host offers. A card goes when the host says the
// approval closed, when it is answered, or when the host says it is no
// longer pending.
import {errorText, h} from './dom.js';

const NO_LONGER_PENDING = ['that approval is no longer pending', 'that question is no longer waiting'];

export class ApprovalTray {
  // call: the transport's call.
  constructor(root, call) {
    this.root = root;
    this.call = call;
    this.cards = new Map(); // key of the id -> card element
  }

  reset(approvals) {
    this.root.replaceChildren();
    this.cards.clear();
    for (const approval of Array.isArray(approvals) ? approvals : []) this.add(approval);
  }

  // An approval event or an entry of the snapshot; the same id twice keeps one card.
  add(approval) {
    const key = JSON.stringify(approval?.id);
    if (key === undefined || this.cards.has(key)) return;
    const status = h('p', {class: 'approval-status', role: 'status'});
    const where = [approval.chat, approval.project?.name].filter((part) => typeof part === 'string' && part !== '');
    const body = typeof approval.line === 'string' ? approval.line : approval.detail;
    const buttons = (Array.isArray(approval.choices) ? approval.choices : []).map((choice) =>
      h(
        'button',
        {
          type: 'button',
          class: `choice choice-${choice.decision}`,
          title: typeof choice.hint === 'string' ? choice.hint : undefined,
          dataset: {decision: String(choice.decision)},
          onclick: () => this.answer(approval.id, key, choice.decision, status, buttons),
        },
        String(choice.label ?? choice.decision),
      ),
    );
    const card = h(
      'article',
      {class: 'approval-card', dataset: {approval: key}},
      h('h3', {class: 'approval-title'}, String(approval.title ?? '')),
      where.length ? h('p', {class: 'approval-where'}, where.join(' · ')) : null,
      typeof body === 'string' ? h('pre', {class: 'approval-line'}, body) : null,
      h('div', {class: 'approval-choices'}, buttons),
      status,
    );
    this.cards.set(key, card);
    this.root.append(card);
  }

  close(id) {
    const key = JSON.stringify(id);
    this.cards.get(key)?.remove();
    this.cards.delete(key);
  }

  async answer(id, key, decision, status, buttons) {
    for (const button of buttons) button.disabled = true;
    status.textContent = '';
    try {
      await this.call('approve', {id, decision});
      this.close(id);
    } catch (error) {
      const text = errorText(error);
      if (NO_LONGER_PENDING.includes(text)) {
        this.close(id);
        return;
      }
      status.textContent = text;
      if (this.cards.has(key)) for (const button of buttons) button.disabled = false;
    }
  }
}
