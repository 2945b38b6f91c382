// The Work items view: the project's work items (or the archived ones), a
// new item for the General conversation, and one item's view: its state and
// why, its questions with their choices, its result or error, its outputs,
// its failures to settle, its conversation, and cancel and archive.
import {append, clear, errorText, h, text} from './dom.js';
import {coalesced, projectCaller} from './project.js';

export class WorkItemsView {
  constructor(root, call, refOf) {
    this.root = root;
    this.project = projectCaller(call, refOf);
    this.reread = coalesced(() => this.read());
    this.archived = false;
    this.open = null; // the id of the item shown
    this.list = h('ul', {class: 'work-list'});
    this.status = h('p', {class: 'work-status', role: 'status'});
    this.detail = h('section', {class: 'work-detail'});
    this.objective = h('input', {class: 'work-objective', placeholder: 'What should be done?', 'aria-label': 'New work item', required: true});
    const archivedToggle = h('input', {type: 'checkbox', class: 'work-archived'});
    archivedToggle.addEventListener('change', () => {
      this.archived = archivedToggle.checked;
      this.refresh();
    });
    const form = h(
      'form',
      {class: 'work-new inline-form', onsubmit: (event) => {
        event.preventDefault();
        this.admit();
      }},
      this.objective,
      h('button', {type: 'submit'}, 'Start'),
    );
    root.replaceChildren(
      h('h2', {}, 'Work items'),
      form,
      h('label', {class: 'work-archived-label'}, archivedToggle, ' Show archived items'),
      h('div', {class: 'view-columns'}, h('div', {}, this.list, this.status), this.detail),
    );
  }

  shown() {
    this.refresh();
  }

  // The list and the open item read again; changes that come while a read
  // runs ask for one more.
  refresh() {
    if (!this.root.hidden) this.reread();
  }

  async read() {
    try {
      const page = await this.project('work_list', {archived: this.archived});
      this.draw(Array.isArray(page?.items) ? page.items : []);
      if (this.open) await this.show(this.open, {quiet: true});
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  draw(items) {
    this.list.replaceChildren(
      ...items.map((item) =>
        h(
          'li',
          {class: `work-item state-${text(item.state)}`, dataset: {work: text(item.id)}},
          h(
            'button',
            {type: 'button', class: 'work-open', onclick: () => this.show(text(item.id))},
            h('span', {class: 'work-title'}, text(item.title)),
            h('span', {class: 'work-state'}, text(item.status)),
          ),
        ),
      ),
    );
    this.status.textContent = items.length
      ? ''
      : this.archived
        ? 'No archived work items.'
        : 'No work items yet: start one above, or an agent adds one to a board.';
  }

  // A new item for the General conversation, started at once.
  async admit() {
    const objective = this.objective.value.trim();
    if (objective === '') return;
    this.status.textContent = 'Starting…';
    const request = globalThis.crypto.randomUUID();
    try {
      const receipt = await this.admitted(request, objective);
      await this.project('work_execute', {receipt: receipt.id});
      this.objective.value = '';
      this.status.textContent = '';
      this.open = text(receipt.work);
      this.refresh();
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  // The receipt of the request: admitted now, or found again when the answer
  // to an admission that went through was lost.
  async admitted(request, objective) {
    try {
      return await this.project('work_admit', {target: {kind: 'general'}, task: {objective}, request_id: request});
    } catch (error) {
      const found = await this.project('work_receipt', {request_id: request}).catch(() => null);
      if (found) return found;
      throw error;
    }
  }

  async show(id, {quiet = false} = {}) {
    this.open = id;
    if (!quiet) this.detail.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the work item…'));
    try {
      const answer = await this.project('work_get', {work: id});
      if (this.open === id) this.drawItem(answer);
    } catch (error) {
      if (this.open === id) this.detail.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }

  // A change to the open item; the item is read again after it.
  act(busy, kind, input) {
    return async () => {
      const message = this.detail.querySelector('.work-message');
      if (message) message.textContent = busy;
      try {
        await this.project(kind, input);
        this.refresh();
      } catch (error) {
        if (message) message.textContent = errorText(error);
      }
    };
  }

  drawItem(answer) {
    const item = answer?.item ?? {};
    const work = text(item.id);
    const questions = Array.isArray(item.questions) ? item.questions : [];
    const outputs = Array.isArray(item.outputs) ? item.outputs : [];
    const failures = Array.isArray(item.failures) ? item.failures : [];
    const transcript = Array.isArray(answer?.transcript) ? answer.transcript : [];
    const stoppable = (Array.isArray(item.cancel_tasks) && item.cancel_tasks.length > 0) || item.cancel_conversation === true;
    append(clear(this.detail), [
      h('h3', {class: 'work-item-title'}, text(item.title)),
      h('p', {class: 'work-item-state'}, text(item.status), item.reason ? h('span', {class: 'tone-muted'}, ` · ${text(item.reason)}`) : null),
      h(
        'div',
        {class: 'task-actions'},
        stoppable ? h('button', {type: 'button', class: 'work-cancel', onclick: this.act('Stopping…', 'work_cancel', {work})}, 'Cancel') : null,
        h(
          'button',
          {type: 'button', class: 'work-archive', onclick: this.act('…', 'work_archive', {work, archived: !this.archived})},
          this.archived ? 'Unarchive' : 'Archive',
        ),
      ),
      h('p', {class: 'work-message', role: 'alert'}),
      questions.map((question) =>
        h(
          'section',
          {class: 'work-question'},
          h('h4', {}, text(question.title)),
          question.detail ? h('p', {class: 'work-question-detail'}, text(question.detail)) : null,
          h(
            'div',
            {class: 'approval-choices'},
            (Array.isArray(question.choices) ? question.choices : []).map((choice) =>
              h(
                'button',
                {
                  type: 'button',
                  class: `choice choice-${text(choice.decision)}`,
                  title: choice.hint ?? undefined,
                  onclick: this.act('Answering…', 'work_answer', {work, id: question.id, decision: choice.decision}),
                },
                text(choice.label ?? choice.decision),
              ),
            ),
          ),
        ),
      ),
      item.summary ? h('section', {class: 'work-summary'}, h('h4', {}, 'Result'), h('div', {class: 'message'}, text(answer?.retained ?? item.summary))) : null,
      item.error ? h('section', {class: 'work-error tone-error'}, h('h4', {}, 'Error'), h('div', {class: 'message'}, text(item.error))) : null,
      outputs.length ? h('section', {class: 'work-outputs'}, h('h4', {}, 'Outputs'), h('ul', {}, outputs.map((output) => h('li', {}, text(output.name))))) : null,
      failures.length
        ? h(
            'section',
            {class: 'work-failures'},
            h('h4', {}, 'Failures'),
            h(
              'ul',
              {},
              failures.map((failure) =>
                h(
                  'li',
                  {class: failure.resolved ? 'tone-muted' : 'tone-error'},
                  text(failure.error),
                  ' ',
                  h(
                    'button',
                    {
                      type: 'button',
                      class: 'work-resolve',
                      onclick: this.act('…', 'work_resolve', {work, run: failure.run, digest: failure.digest, resolved: !failure.resolved}),
                    },
                    failure.resolved ? 'Reopen' : 'Mark resolved',
                  ),
                ),
              ),
            ),
          )
        : null,
      transcript.length
        ? h(
            'section',
            {class: 'work-transcript'},
            h('h4', {}, 'Conversation'),
            transcript.map((turn) =>
              h(
                'div',
                {class: 'turn'},
                h('div', {class: 'message from-person'}, text(turn.input)),
                turn.answer ? h('div', {class: 'message from-agent'}, text(turn.answer)) : null,
              ),
            ),
          )
        : null,
    ]);
  }
}
