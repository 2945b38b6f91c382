// The Models view: every way this runtime reaches a model (the `models`
// rows: label, ready, detail and what to do about it), a key field for each
// provider that takes a saved API key, the list of saved keys with Forget,
// the saved model accounts with Add account, Sign in, New key, Rename,
// Reconnect, Usage and Remove, and the outside agent programs this runtime
// offers, each with its state and the set-up step its offer names, if any.
// A key goes to the host once, in a password field; the page never learns a
// key back, only which providers have one and where the host keeps them.
// The tools' own rows install and sign in their tool, Ollama's row gets,
// starts and downloads a model for its server, and a subscription account
// signs in, through the desktop's set-up jobs, whose `devirir:job` lines
// show under the row until the job ends. Beside a chat
// held on another computer the rows are that computer's, and a tool's step
// runs there, in a Terminal under its row.
import {append, errorText, h, hideShown, redrawKeeping, show} from './dom.js';
import {TerminalView} from './terminal.js';
import {windowText} from './usage.js';

// The providers whose keys this runtime can keep.
export const KEY_PROVIDERS = new Map([
  ['anthropic', 'Anthropic'],
  ['openai', 'OpenAI'],
  ['opencode-go', 'OpenCode Go'],
]);

// The providers an account can be added for: the two command-line tools,
// signed in through the tool, and the providers that take an API key.
const ACCOUNT_PROVIDERS = new Map([
  ['claude', 'Claude subscription'],
  ['codex', 'ChatGPT subscription (Codex)'],
  ...KEY_PROVIDERS,
]);
const SUBSCRIPTIONS = new Set(['claude', 'codex']);

// Ollama: where its maker offers it, the row's fix once the server runs
// without a model, and how long a started server is given to answer.
const OLLAMA_DOWNLOAD = 'https://ollama.com/download';
const OLLAMA_PULL = 'ollama pull ';
const OLLAMA_START_MS = 2500;

// The place of an agent program's set-up Terminal: this and its spec.
const WORKER_PLACE = 'worker:';
// An agent program's set-up step is named by its label.
const stepLabel = (action) => String(action?.label ?? '') || 'Set up';

// What a tool's own row offers for its `step`: the button and its job.
const TOOL_STEPS = new Map([
  ['install', {label: 'Install', job: (tool) => `install_${tool}`}],
  ['sign_in', {label: 'Sign in', job: (tool) => `login_${tool}`}],
]);

// The set-up jobs' events, by job id. A job may report before the call that
// started it has answered its id: the events of each id not followed yet are
// kept, in order, for `limit` ids at most (the one heard from longest ago
// forgotten), and handed over once the id is followed, so its box shows the
// lines the job said meanwhile, not only its latest. Each id keeps its newest
// `lines` events (256), the oldest dropped, so a job that prints without end
// while nobody follows it holds no more than that.
export class JobEvents {
  constructor(limit = 64, lines = 256) {
    this.limit = limit;
    this.lines = lines;
    this.followed = new Map();
    this.early = new Map();
  }

  follow(id, handle) {
    this.followed.set(id, handle);
    const early = this.early.get(id);
    if (!early) return;
    this.early.delete(id);
    for (const event of early) this.receive(event);
  }

  receive(event) {
    const id = event?.id;
    if (!Number.isSafeInteger(id)) return;
    const handle = this.followed.get(id);
    if (!handle) {
      const kept = this.early.get(id) ?? [];
      kept.push(event);
      if (kept.length > this.lines) kept.shift();
      this.early.delete(id);
      this.early.set(id, kept);
      if (this.early.size > this.limit) this.early.delete(this.early.keys().next().value);
      return;
    }
    if (event.state !== 'running') this.followed.delete(id);
    handle(event);
  }
}

// A version 4 UUID: the request an added account is named by, kept until the
// add succeeds so that sending it again makes no second account.
function newRequest() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export class ModelsView {
  // heldPlace: () => the computer that holds the shown chat, '' for this one.
  constructor({section, rows, saved, status}, call, heldPlace = () => '') {
    this.parts = {section, rows, saved, status};
    this.call = call;
    this.heldPlace = heldPlace;
    // The set-up Terminals of the tools on the holding computer and of the
    // agent programs, by row place.
    this.setups = new Map();
    this.canSave = false;
    this.request = newRequest();
    this.jobs = new JobEvents();
    // What shows under a row across redraws, by the row's place (an account
    // id, or "tool:" and the tool): its last job and its last usage read.
    this.boxes = new Map();
    this.usages = new Map();
    section.prepend(h('button', {type: 'button', class: 'panel-close', onclick: () => this.close()}, 'Close'));
    this.parts.kept = h('p', {id: 'keys-kept', class: 'keys-kept'});
    saved.before(this.parts.kept);
    this.parts.accounts = h('ul', {id: 'model-accounts'});
    section.insertBefore(h('h3', {}, 'Accounts'), status);
    section.insertBefore(this.parts.accounts, status);
    for (const part of this.accountForm()) section.insertBefore(part, status);
    this.parts.offers = h('ul', {id: 'worker-offers'});
    section.insertBefore(h('h3', {}, 'Agent programs'), status);
    section.insertBefore(this.parts.offers, status);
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

  async refresh() {
    try {
      // A computer that cannot save accounts still lists its models and keys.
      const [rows, keys, accounts, offers] = await Promise.all([
        this.call('models', {}),
        this.call('api_keys', {}),
        this.call('model_accounts', {}).catch((error) => errorText(error)),
        this.call('worker_offers', {}).catch(() => []),
      ]);
      this.canSave = keys?.can_save === true;
      this.parts.kept.textContent = typeof keys?.kept === 'string' ? keys.kept : '';
      this.drawRows(Array.isArray(rows) ? rows : []);
      this.drawSaved(Array.isArray(keys?.saved) ? keys.saved : []);
      this.drawAccounts(accounts);
      this.drawOffers(Array.isArray(offers) ? offers : []);
    } catch (error) {
      this.say(errorText(error));
    }
  }

  say(text) {
    this.parts.status.textContent = text;
  }

  // The payload of a `devirir:job` event.
  jobEvent(payload) {
    this.jobs.receive(payload);
  }

  drawRows(rows) {
    this.parts.rows.replaceChildren(
      ...rows.map((row) => {
        const provider = String(row?.provider ?? '');
        const item = rowItem(row);
        if (this.canSave && KEY_PROVIDERS.has(provider) && row?.kind !== 'subscription') item.append(this.keyForm(provider));
        if (row?.kind === 'subscription' && SUBSCRIPTIONS.has(provider)) append(item, this.toolActions(provider, row.step));
        if (provider === 'ollama') append(item, this.ollamaActions(row));
        return item;
      }),
    );
  }

  // A tool's own row: the job of its step, and Usage for Codex.
  toolActions(tool, step) {
    const place = `tool:${tool}`;
    const offered = TOOL_STEPS.get(step);
    const run = () => (this.heldPlace() ? this.setUpThere(place, tool, step) : this.runJob(place, offered.job(tool)));
    return [
      offered ? h('button', {type: 'button', class: 'model-row-step', onclick: run}, offered.label) : null,
      tool === 'codex' ? this.usageButton(place, 'codex') : null,
      this.placed(place),
    ];
  }

  // Ollama's row, for the server on the computer that runs the models:
  // while it does not answer, its maker's download page and a start; once
  // it runs, a model to download, the row's suggestion filled in.
  ollamaActions(row) {
    const place = 'tool:ollama';
    const running = row?.ready === true || String(row?.detail ?? '').startsWith('running');
    if (!running) {
      return [
        h('button', {type: 'button', class: 'model-row-step', onclick: () => this.openPage(OLLAMA_DOWNLOAD)}, 'Get Ollama'),
        h('button', {type: 'button', class: 'model-row-step', onclick: () => this.runJob(place, 'start_ollama')}, 'Start Ollama'),
        this.placed(place),
      ];
    }
    const fix = String(row?.fix ?? '');
    const input = h('input', {
      type: 'text',
      value: fix.startsWith(OLLAMA_PULL) ? fix.slice(OLLAMA_PULL.length) : '',
      placeholder: 'model',
      'aria-label': 'Ollama model to download',
    });
    const form = h('form', {class: 'inline-form ollama-pull'}, input, h('button', {type: 'submit'}, 'Download'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.runJob(place, 'pull_ollama', {model: input.value.trim()});
    });
    return [form, this.placed(place)];
  }

  // A web page in the person's browser on the computer the view speaks for.
  async openPage(url) {
    this.say('');
    try {
      await this.call('ext', {name: 'devirir.open', params: {url}});
    } catch (error) {
      this.say(errorText(error));
    }
  }

  placed(place) {
    return [this.boxes.get(place)?.node, this.setups.get(place)?.node, this.usages.get(place)];
  }

  // The tool's step on the computer that holds the chat: a Terminal there
  // runs it, shown under the row, where the person follows and answers it.
  setUpThere(place, tool, step) {
    return this.setUpIn(place, h('div', {class: 'tool-setup', dataset: {tool, step}}), {
      open: (size) => this.call('place_setup', {program: tool, step, ...size}),
    });
  }

  // A set-up step in a Terminal under the row of `place`, kept there across
  // redraws; `opening` says what it opens and may give its title.
  setUpIn(place, node, opening) {
    this.say('');
    this.setups.get(place)?.node.remove();
    const terminal = new TerminalView(node, this.call, null, {
      openLabel: 'Run it again',
      closeLabel: 'Close the Terminal',
      ended: 'The Terminal has ended.',
      closed: 'The Terminal is closed.',
      ...opening,
    });
    this.setups.set(place, {node, terminal});
    this.placeRow(place)?.append(node);
    return terminal.open();
  }

  // "term" events: a set-up Terminal's output and end.
  terminalEvent(event) {
    for (const {terminal} of this.setups.values()) terminal.event(event);
  }

  placeRow(place) {
    if (place.startsWith(WORKER_PLACE)) {
      return this.parts.offers.querySelector(`li[data-spec="${CSS.escape(place.slice(WORKER_PLACE.length))}"]`);
    }
    if (place.startsWith('tool:')) {
      return this.parts.rows.querySelector(`li[data-provider="${CSS.escape(place.slice('tool:'.length))}"]`);
    }
    return this.parts.accounts.querySelector(`li[data-account="${CSS.escape(place)}"]`);
  }

  keyForm(provider) {
    const input = h('input', {
      type: 'password',
      autocomplete: 'off',
      placeholder: 'API key',
      'aria-label': `${KEY_PROVIDERS.get(provider)} API key`,
    });
    const form = h('form', {class: 'inline-form key-form'}, input, h('button', {type: 'submit'}, 'Save key'));
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const key = input.value;
      this.say('Checking the key…');
      try {
        await this.call('api_key_save', {provider, key});
        // Only a kept key leaves the field: a refused one is there to mend.
        if (input.value === key) input.value = '';
        this.say(`${KEY_PROVIDERS.get(provider)} key saved.`);
      } catch (error) {
        this.say(errorText(error));
        return;
      }
      await this.refresh();
    });
    return form;
  }

  drawSaved(saved) {
    this.parts.saved.replaceChildren(
      ...saved.map((provider) =>
        h(
          'li',
          {dataset: {provider: String(provider)}},
          KEY_PROVIDERS.get(provider) ?? String(provider),
          ' ',
          h('button', {type: 'button', onclick: () => this.forget(provider)}, 'Forget'),
        ),
      ),
    );
  }

  async forget(provider) {
    try {
      await this.call('api_key_forget', {provider});
      this.say(`${KEY_PROVIDERS.get(provider) ?? provider} key forgotten.`);
    } catch (error) {
      this.say(errorText(error));
      return;
    }
    await this.refresh();
  }

  // One row per agent program: its title, its state ("ready",
  // "unsupported", ...) and, only when its offer names one, the set-up step
  // under the step's own label. A program without a step has nothing to set
  // up from here.
  drawOffers(offers) {
    this.parts.offers.replaceChildren(
      ...offers.map((offer) => {
        const spec = String(offer?.spec ?? '');
        const title = String(offer?.title ?? spec);
        const action = offer?.action && typeof offer.action === 'object' ? offer.action : null;
        return h(
          'li',
          {class: 'worker-offer', dataset: {spec, state: String(offer?.state ?? '')}},
          h('span', {class: 'worker-title'}, title),
          ' ',
          h('span', {class: 'worker-state'}, String(offer?.state ?? '')),
          action && [
            ' ',
            h(
              'button',
              {type: 'button', class: 'worker-setup', dataset: {kind: String(action.kind ?? '')}, onclick: () => this.setUpWorker(spec, action)},
              stepLabel(action),
            ),
          ],
          this.placed(WORKER_PLACE + spec),
        );
      }),
    );
  }

  // A step of kind "check" only asks for the offers again; any other runs
  // on the host in a Terminal under the program's row, titled with the
  // step's label.
  setUpWorker(spec, action) {
    if (action.kind === 'check') {
      this.say('');
      return this.refresh();
    }
    const id = String(action.id ?? '');
    return this.setUpIn(WORKER_PLACE + spec, h('div', {class: 'tool-setup worker-setup-run', dataset: {spec, action: id}}), {
      title: stepLabel(action),
      open: (size) => this.call('worker_setup', {spec, action: id, ...size}),
    });
  }

  // A list, or the sentence why there is none.
  drawAccounts(accounts) {
    const list = this.parts.accounts;
    if (!Array.isArray(accounts)) {
      list.replaceChildren(h('li', {class: 'account-none'}, String(accounts ?? '')));
      return;
    }
    redrawKeeping(list, () => list.replaceChildren(...accounts.map((account) => this.accountRow(account))));
  }

  accountRow(account) {
    const id = String(account?.id ?? '');
    const provider = String(account?.provider ?? '');
    const name = String(account?.name ?? '');
    const state = String(account?.state ?? '');
    return h(
      'li',
      {class: 'account-row', dataset: {account: id, provider}},
      h('span', {class: 'account-name'}, name),
      ' ',
      h('span', {class: 'account-provider'}, ACCOUNT_PROVIDERS.get(provider) ?? provider),
      ' ',
      h('span', {class: 'account-state'}, state),
      ' ',
      SUBSCRIPTIONS.has(provider)
        ? h('button', {type: 'button', class: 'account-sign-in', onclick: () => this.signIn(id, provider, state)}, 'Sign in')
        : this.newKeyForm(id),
      this.renameForm(id, name),
      h(
        'button',
        {type: 'button', class: 'account-reconnect', onclick: () => this.accountAction('model_account_reconnect', {account: id})},
        'Reconnect',
      ),
      provider === 'codex' ? this.usageButton(id, id) : null,
      this.removeControls(id),
      this.placed(id),
    );
  }

  // A subscription account signs in only while it is reconnecting, so one
  // that is not is put there first.
  async signIn(id, provider, state) {
    if (state !== 'reconnecting' && !(await this.accountAction('model_account_reconnect', {account: id}))) return;
    await this.runJob(id, `login_${provider}`, {account: id});
  }

  newKeyForm(id) {
    const input = h('input', {
      type: 'password',
      autocomplete: 'off',
      placeholder: 'New key',
      'aria-label': 'New account key',
      dataset: {keep: `key:${id}`},
    });
    const form = h('form', {class: 'inline-form account-key'}, input, h('button', {type: 'submit'}, 'New key'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const key = input.value;
      // The key leaves the field whatever the answer: none is kept in the page.
      input.value = '';
      this.accountAction('model_account_key', {account: id, key}, {pending: 'Checking the key…'});
    });
    return form;
  }

  renameForm(id, name) {
    const input = h('input', {value: name, 'aria-label': 'New account name', dataset: {keep: `name:${id}`}});
    const form = h('form', {class: 'inline-form account-rename'}, input, h('button', {type: 'submit'}, 'Rename'));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.accountAction('model_account_rename', {account: id, name: input.value});
    });
    return form;
  }

  // Remove asks before it goes.
  removeControls(id) {
    const asking = (shown) => {
      show(remove, !shown);
      show(ask, shown);
    };
    const remove = h('button', {type: 'button', class: 'account-remove', onclick: () => asking(true)}, 'Remove');
    const ask = h(
      'span',
      {class: 'account-ask', hidden: true},
      'Remove this account? ',
      h(
        'button',
        {
          type: 'button',
          class: 'account-remove-yes',
          onclick: () => this.accountAction('model_account_remove', {account: id}, {done: 'Account removed.'}),
        },
        'Yes',
      ),
      ' ',
      h('button', {type: 'button', class: 'account-remove-keep', onclick: () => asking(false)}, 'Keep'),
    );
    return [remove, ask];
  }

  usageButton(place, account) {
    return h('button', {type: 'button', class: 'account-usage-read', onclick: () => this.readUsage(place, account)}, 'Usage');
  }

  // Each window's share used and when it resets, as the provider tells now.
  async readUsage(place, account) {
    this.say('');
    let usage;
    try {
      usage = await this.call('model_account_usage', {account});
    } catch (error) {
      this.say(errorText(error));
      return;
    }
    const windows = Array.isArray(usage?.windows) ? usage.windows : [];
    const shown = h('ul', {class: 'account-usage'}, ...windows.map((window) => h('li', {}, windowText(window))));
    this.usages.get(place)?.remove();
    this.usages.set(place, shown);
    this.placeRow(place)?.append(shown);
  }

  // Starts a set-up job for the row of `place` and shows its lines there;
  // its end brings the view up to date. `params`: the job's `account` or
  // `model`.
  async runJob(place, job, params = {}) {
    this.say('');
    let started;
    try {
      started = await this.call('ext', {name: 'devirir.run', params: {job, ...params}});
    } catch (error) {
      this.say(errorText(error));
      return;
    }
    const id = started?.id;
    const box = jobBox(job.startsWith('login_'), () => this.cancelJob(id));
    this.boxes.get(place)?.node.remove();
    this.boxes.set(place, box);
    this.placeRow(place)?.append(box.node);
    this.jobs.follow(id, (event) => {
      box.update(event);
      if (event.state === 'failed') this.say(String(event.text ?? ''));
      // A started server is given a moment to answer before it is asked.
      if (event.state !== 'done') return;
      if (job === 'start_ollama') setTimeout(() => this.refresh(), OLLAMA_START_MS);
      else this.refresh();
    });
  }

  async cancelJob(id) {
    try {
      await this.call('ext', {name: 'devirir.cancel_job', params: {id}});
    } catch (error) {
      this.say(errorText(error));
    }
  }

  // One account call: a refusal is said and changes nothing here, else the
  // view is read again. True when the host took it.
  async accountAction(method, params, {pending = '', done = ''} = {}) {
    this.say(pending);
    try {
      await this.call(method, params);
    } catch (error) {
      this.say(errorText(error));
      return false;
    }
    this.say(done);
    await this.refresh();
    return true;
  }

  accountForm() {
    const provider = h(
      'select',
      {'aria-label': 'Account provider'},
      ...[...ACCOUNT_PROVIDERS].map(([id, label]) => h('option', {value: id}, label)),
    );
    const name = h('input', {placeholder: 'Name (optional)', 'aria-label': 'Account name'});
    const key = h('input', {type: 'password', autocomplete: 'off', placeholder: 'API key', 'aria-label': 'Account API key'});
    // A subscription is signed in through its tool: it takes no key here.
    const showKey = () => show(key, !SUBSCRIPTIONS.has(provider.value));
    provider.addEventListener('change', showKey);
    showKey();
    const form = h(
      'form',
      {id: 'account-add', class: 'inline-form'},
      provider,
      name,
      key,
      h('button', {type: 'submit'}, 'Add account'),
    );
    // The form's outcome shows under it: the view's own status line lies at
    // its end, out of sight of the form.
    const said = h('p', {id: 'account-add-status', class: 'account-add-status', role: 'status'});
    const say = (words) => {
      said.textContent = words;
      said.scrollIntoView({block: 'nearest'});
    };
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const params = {provider: provider.value, request: this.request, name: name.value, key: key.value};
      say('Adding the account…');
      try {
        await this.call('model_account_add', params);
      } catch (error) {
        say(errorText(error));
        return;
      }
      if (key.value === params.key) key.value = '';
      this.request = newRequest();
      name.value = '';
      say('Account added.');
      await this.refresh();
    });
    return [form, said];
  }
}

// One row of the list: who it is signed in as, whether it is ready, its
// detail, and the command that makes it usable, to copy into a terminal.
function rowItem(row) {
  const provider = String(row?.provider ?? '');
  const identity = typeof row?.identity === 'string' && row.identity !== '' ? row.identity : null;
  const fix = typeof row?.fix === 'string' && row.fix !== '' ? row.fix : null;
  return h(
    'li',
    {class: 'model-row', dataset: {provider}},
    h('span', {class: 'model-row-label'}, String(row?.label ?? provider)),
    identity ? h('span', {class: 'model-row-identity'}, identity) : null,
    ' ',
    h('span', {class: row?.ready ? 'model-row-ready' : 'model-row-not-ready'}, row?.ready ? 'ready' : 'not ready'),
    ' ',
    h('span', {class: 'model-row-detail'}, String(row?.detail ?? '')),
    fix ? h('code', {class: 'model-row-fix'}, fix) : null,
    fix ? h('button', {type: 'button', class: 'model-row-copy', onclick: () => copyText(fix)}, 'Copy') : null,
  );
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // A page without clipboard access still shows the command to select.
  }
}

// The lines of one set-up job as it reports them, its state, and Cancel
// while it runs; a sign-in's lines say where it is finished.
function jobBox(signIn, cancel) {
  const state = h('span', {class: 'job-state'}, 'running');
  const stop = h('button', {type: 'button', class: 'job-cancel', onclick: cancel}, 'Cancel');
  const note = signIn ? h('p', {class: 'job-note'}, 'Finish the sign-in in the browser.') : null;
  const lines = h('pre', {class: 'job-lines'});
  const node = h('div', {class: 'job', dataset: {state: 'running'}}, state, ' ', stop, note, lines);
  return {
    node,
    update(event) {
      const line = String(event?.text ?? '');
      if (line !== '') lines.append(`${line}\n`);
      if (event?.state === 'running') {
        // A download tells how far it is.
        if (typeof event.percent === 'number') state.textContent = `running, ${event.percent}%`;
        return;
      }
      node.dataset.state = String(event?.state ?? '');
      state.textContent = node.dataset.state;
      stop.remove();
      note?.remove();
    },
  };
}

// The picker's choices of one row: each model, then each of its efforts as
// "model@effort"; the bare model ids when the row has no options.
export function modelChoices(row) {
  const options = Array.isArray(row?.model_options) ? row.model_options : [];
  if (options.length === 0) {
    return (Array.isArray(row?.models) ? row.models : []).map((model) => {
      const id = typeof model === 'string' ? model : String(model?.id ?? model?.name ?? '');
      return {spec: id, label: id};
    });
  }
  return options.flatMap((option) => {
    const id = String(option?.id ?? '');
    const label = String(option?.label ?? id);
    const efforts = Array.isArray(option?.efforts) ? option.efforts.map(String) : [];
    return [{spec: id, label}, ...efforts.map((effort) => ({spec: `${id}@${effort}`, label: `${label} (${effort})`}))];
  });
}
