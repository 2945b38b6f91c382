// The project's goal boards in the side panel: each board's items in its
// three columns, an item given to a living agent or moved to done, items
// added and removed, a board renamed or deleted. Read whole each time the
// orchestrator says something changed.
import {errorText, h, redrawKeeping} from './dom.js';
import {reported} from './project.js';

const COLUMNS = [
  ['todo', 'To do'],
  ['doing', 'In progress'],
  ['done', 'Done'],
];

// How long ago a step was, in the words the /resume list uses.
function ago(atMs, nowMs = Date.now()) {
  const s = Math.floor((nowMs - atMs) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

// An item's history, kept oldest first, shown newest first: who, what and
// how long ago. One the person opened stays open through the redraws.
function history(log, opened, id) {
  const steps = Array.isArray(log) ? log : [];
  if (!steps.length) return null;
  const details = h(
    'details',
    {class: 'board-history', open: opened.has(id) || null},
    h('summary', {}, `History · ${steps.length}`),
    h(
      'ol',
      {},
      ...[...steps].reverse().map((step) =>
        h('li', {}, h('span', {class: 'board-history-by'}, String(step.by ?? '')), ` ${String(step.text ?? '')} · ${ago(Number(step.at_ms))}`),
      ),
    ),
  );
  details.addEventListener('toggle', () => (details.open ? opened.add(id) : opened.delete(id)));
  return details;
}

export class SideBoard {
  constructor({root, status}, call, ref) {
    this.parts = {root, status};
    this.call = call;
    this.ref = ref;
    this.reading = null;
    this.again = false;
    this.openHistory = new Set();
    this.drawn = null;  // what the board shows, as read
  }

  operation(kind, input) {
    return this.call('resource', {ref: this.ref(), operation: {kind, input}});
  }

  // One read at a time; a change during it asks for one more.
  refresh() {
    if (!this.ref()) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    const ref = this.ref();
    this.reading = this.operation('board', null)
      .then((view) => {
        if (ref === this.ref()) this.draw(view);
      })
      .catch((error) => {
        if (ref === this.ref()) this.parts.status.textContent = errorText(error);
      })
      .finally(() => {
        this.reading = null;
        if (this.again) {
          this.again = false;
          this.refresh();
        }
      });
  }

  // An edit's refusal is the host's sentence; its effect comes back as an
  // orchestrator event, and the board is read again regardless.
  edit(kind, input) {
    return reported(this.operation(kind, input), this.parts.status, () => this.refresh());
  }

  draw(view) {
    const boards = Array.isArray(view?.boards) ? view.boards : [];
    const items = Array.isArray(view?.items) ? view.items : [];
    const agents = (Array.isArray(view?.agents) ? view.agents : []).map((agent) => String(agent.name ?? ''));
    this.parts.status.textContent = boards.length || items.length ? '' : 'No board items yet.';
    // A read that shows what is drawn already leaves the board as it is: a
    // click or a selection in it is not lost to a redraw of the same.
    const seen = JSON.stringify([boards, items, agents, view?.tasks ?? null]);
    if (seen === this.drawn) return;
    this.drawn = seen;
    // A goal or an item the person is typing survives the redraws that the
    // orchestrator's events bring while they type.
    redrawKeeping(this.parts.root, () =>
      this.parts.root.replaceChildren(
        ...boards.map((board) => this.drawBoard(board, items.filter((item) => item.board === board.id), agents)),
        this.addForm(),
      ),
    );
  }

  drawBoard(board, items, agents) {
    const goal = h('input', {class: 'board-goal', value: String(board.goal ?? ''), 'aria-label': 'Goal', dataset: {keep: `goal:${board.id}`}});
    return h(
      'section',
      {class: 'board', dataset: {board: String(board.id)}},
      h(
        'div',
        {class: 'board-head'},
        goal,
        h('button', {type: 'button', class: 'board-rename', onclick: () => this.edit('board_rename', {board: board.id, goal: goal.value})}, 'Rename'),
        h('button', {type: 'button', class: 'board-delete', onclick: () => this.edit('board_delete', {board: board.id})}, 'Delete'),
      ),
      ...COLUMNS.map(([state, label]) =>
        h(
          'div',
          {class: `board-column column-${state}`},
          h('h3', {}, label),
          h('ul', {}, ...items.filter((item) => item.state === state).map((item) => this.drawItem(item, agents))),
        ),
      ),
    );
  }

  drawItem(item, agents) {
    // The agent picked for an item stays picked through the redraws that
    // the orchestrator's events bring before Give is pressed.
    const choice = h(
      'select',
      {class: 'board-agent', 'aria-label': 'Agent', dataset: {keep: `agent:${item.id}`}},
      ...agents.map((name) => h('option', {value: name}, name)),
    );
    return h(
      'li',
      {class: `board-item state-${item.state}`, dataset: {item: String(item.id)}},
      h('span', {class: 'board-item-title'}, String(item.title ?? '')),
      item.owner ? h('span', {class: 'board-item-owner'}, String(item.owner)) : null,
      item.blocked ? h('span', {class: 'board-item-blocked'}, String(item.blocked)) : null,
      agents.length ? choice : null,
      agents.length
        ? h('button', {type: 'button', class: 'board-give', onclick: () => this.edit('board_give', {item: item.id, agent: choice.value})}, 'Give')
        : null,
      item.state === 'done'
        ? null
        : h('button', {type: 'button', class: 'board-done', onclick: () => this.edit('board_change', {item: item.id, change: {state: 'done'}})}, 'Done'),
      h('button', {type: 'button', class: 'board-remove', onclick: () => this.edit('board_remove', {item: item.id})}, 'Remove'),
      history(item.log, this.openHistory, item.id),
    );
  }

  addForm() {
    const title = h('input', {class: 'board-new-title', placeholder: 'New item', 'aria-label': 'New item', dataset: {keep: 'new-item'}});
    return h(
      'form',
      {
        class: 'board-new',
        onsubmit: (event) => {
          event.preventDefault();
          const text = title.value;
          if (!text.trim()) return;
          // Cleared before the redraw its answer brings, so that it is not kept.
          this.edit('board_add', {title: text}).then((added) => {
            if (added && title.value === text) title.value = '';
          });
        },
      },
      title,
      h('button', {type: 'submit'}, 'Add'),
    );
  }
}
