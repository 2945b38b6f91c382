// The Models view: every way this runtime reaches a model (the `models`
// rows: label, ready, detail and what to do about it), a key field for each
// provider that takes a saved API key, the list of saved keys with Forget,
// and the saved model accounts with Add account and Remove. A key goes to
// the host once, in a password field cleared once it is saved (a refused
// one stays to be mended); the page never learns a key back, only which
// providers have one and where the host keeps them.
import {errorText, h, hideShown, show} from './dom.js';

// The providers whose keys this runtime can keep.
const KEY_PROVIDERS = new Map([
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
  constructor({section, rows, saved, status}, call) {
    this.parts = {section, rows, saved, status};
    this.call = call;
    this.canSave = false;
    this.request = newRequest();
    section.prepend(h('button', {type: 'button', class: 'panel-close', onclick: () => this.close()}, 'Close'));
    this.parts.kept = h('p', {id: 'keys-kept', class: 'keys-kept'});
    saved.before(this.parts.kept);
    this.parts.accounts = h('ul', {id: 'model-accounts'});
    section.insertBefore(h('h3', {}, 'Accounts'), status);
    section.insertBefore(this.parts.accounts, status);
    section.insertBefore(this.accountForm(), status);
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
      const [rows, keys, accounts] = await Promise.all([
        this.call('models', {}),
        this.call('api_keys', {}),
        this.call('model_accounts', {}).catch((error) => errorText(error)),
      ]);
      this.canSave = keys?.can_save === true;
      this.parts.kept.textContent = typeof keys?.kept === 'string' ? keys.kept : '';
      this.drawRows(Array.isArray(rows) ? rows : []);
      this.drawSaved(Array.isArray(keys?.saved) ? keys.saved : []);
      this.drawAccounts(accounts);
    } catch (error) {
      this.say(errorText(error));
    }
  }

  say(text) {
    this.parts.status.textContent = text;
  }

  drawRows(rows) {
    this.parts.rows.replaceChildren(
      ...rows.map((row) => {
        const provider = String(row?.provider ?? '');
        const item = rowItem(row);
        if (this.canSave && KEY_PROVIDERS.has(provider) && row?.kind !== 'subscription') item.append(this.keyForm(provider));
        return item;
      }),
    );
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

  // A list, or the sentence why there is none.
  drawAccounts(accounts) {
    if (!Array.isArray(accounts)) {
      this.parts.accounts.replaceChildren(h('li', {class: 'account-none'}, String(accounts ?? '')));
      return;
    }
    this.parts.accounts.replaceChildren(
      ...accounts.map((account) => {
        const id = String(account?.id ?? '');
        const provider = String(account?.provider ?? '');
        return h(
          'li',
          {class: 'account-row', dataset: {account: id, provider}},
          h('span', {class: 'account-name'}, String(account?.name ?? '')),
          ' ',
          h('span', {class: 'account-provider'}, ACCOUNT_PROVIDERS.get(provider) ?? provider),
          ' ',
          h('span', {class: 'account-state'}, String(account?.state ?? '')),
          ' ',
          h('button', {type: 'button', onclick: () => this.removeAccount(id)}, 'Remove'),
        );
      }),
    );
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
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const params = {provider: provider.value, request: this.request, name: name.value, key: key.value};
      this.say('Adding the account…');
      try {
        await this.call('model_account_add', params);
      } catch (error) {
        this.say(errorText(error));
        return;
      }
      if (key.value === params.key) key.value = '';
      this.request = newRequest();
      name.value = '';
      this.say('Account added.');
      await this.refresh();
    });
    return form;
  }

  async removeAccount(id) {
    try {
      await this.call('model_account_remove', {account: id});
      this.say('Account removed.');
    } catch (error) {
      this.say(errorText(error));
      return;
    }
    await this.refresh();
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
