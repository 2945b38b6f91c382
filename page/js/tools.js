// The tools of the project in front of the person, below the plugins: every
// action its agents can be offered, by name, with its risk and summary, and
// a form that runs one by hand. A run is the person's own call: an action
// that changes something still asks before it runs, as an agent's would.
import {errorText, h, text} from './dom.js';

// The input box's text as the action's input: empty is no input.
export function runInput(written) {
  const source = String(written ?? '').trim();
  if (source === '') return {input: null};
  try {
    return {input: JSON.parse(source)};
  } catch (error) {
    return {error: `The input is not JSON: ${error.message}`};
  }
}

// One line about a finished run, from the call the host recorded.
export function runLine(invocation) {
  const action = text(invocation?.action);
  switch (invocation?.status) {
    case 'ok':
      return `${action} ran.`;
    case 'pending_approval':
      return `${action} waits for your approval.`;
    case 'failed':
      return `${action} failed${invocation.error ? `: ${invocation.error}` : '.'}`;
    default:
      return `${action}: ${text(invocation?.status)}`;
  }
}

export class ToolList {
  // root: the element the list fills; refOf: the project's reference, or null.
  constructor(root, call, refOf) {
    this.root = root;
    this.call = call;
    this.refOf = refOf;
    this.rows = h('ul', {class: 'tool-rows'});
    this.names = h('datalist', {id: 'tool-names'});
    this.action = h('input', {class: 'tool-action', list: 'tool-names', placeholder: 'action, such as files.list', 'aria-label': 'Action', required: true});
    this.input = h('textarea', {class: 'tool-input', rows: 3, placeholder: 'input as JSON, such as {"path": "."}', 'aria-label': 'Input as JSON'});
    this.status = h('p', {class: 'tool-status', role: 'status'});
    this.result = h('pre', {class: 'tool-result', hidden: true});
    root.replaceChildren(
      h('h3', {}, 'Tools'),
      this.rows,
      h(
        'form',
        {class: 'tool-run', onsubmit: (event) => (event.preventDefault(), this.run())},
        this.action,
        this.names,
        this.input,
        h('button', {type: 'submit'}, 'Run'),
      ),
      this.status,
      this.result,
    );
  }

  ask(kind, input) {
    const ref = this.refOf();
    if (!ref) return Promise.reject(new Error('No project is open.'));
    return this.call('resource', {ref, operation: {kind, input}});
  }

  async refresh() {
    try {
      const tools = await this.ask('tools', null);
      this.draw(Array.isArray(tools) ? tools : []);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  draw(tools) {
    this.rows.replaceChildren(
      ...tools.map((tool) =>
        h(
          'li',
          {class: 'tool', dataset: {name: text(tool.name)}},
          h('button', {type: 'button', class: 'tool-use', onclick: () => this.pick(text(tool.name))}, text(tool.name)),
          h('span', {class: `tool-risk risk-${text(tool.risk)}`}, ` ${text(tool.risk)}`),
          tool.summary ? h('span', {class: 'tool-summary tone-muted'}, ` ${text(tool.summary)}`) : null,
        ),
      ),
    );
    this.names.replaceChildren(...tools.map((tool) => h('option', {value: text(tool.name)})));
    if (!tools.length) this.status.textContent = 'No tools in this project.';
  }

  pick(name) {
    this.action.value = name;
    this.input.focus();
  }

  async run() {
    const action = this.action.value.trim();
    if (!action) return;
    const read = runInput(this.input.value);
    if (read.error) {
      this.status.textContent = read.error;
      return;
    }
    this.status.textContent = `Running ${action}…`;
    this.result.hidden = true;
    try {
      const invocation = await this.ask('run_action', {action, input: read.input});
      this.status.textContent = runLine(invocation);
      const shown = invocation?.error ?? invocation?.output;
      this.result.textContent = typeof shown === 'string' ? shown : JSON.stringify(shown ?? null, null, 2);
      this.result.hidden = false;
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }
}
