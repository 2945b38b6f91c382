// The Usage view: the tokens, calls and cost of the chat in front of the
// person, and the usage its subscription accounts last reported, each with
// a refresh that asks the provider again.
import {count, errorText, h, text} from './dom.js';
import {projectCaller} from './project.js';

// The chat's usage as rows of [label, value]; a "~" marks counts the
// provider did not report, which were estimated.
export function usageRows(usage) {
  const mark = usage.measured ? '' : '~';
  const rows = [
    ['Model', text(usage.model)],
    ['Turns', count(usage.turns)],
    ['Tokens', `${mark}${count(usage.total_tokens)} (${mark}${count(usage.prompt_tokens)} in, ${mark}${count(usage.completion_tokens)} out)`],
    ['Cached input', count(usage.cached_tokens)],
    ['Largest request', `${count(usage.peak_prompt_tokens)} tokens`],
    ['Model calls', count(usage.model_calls)],
    ['Tool calls', `${count(usage.tool_calls)} (${count(usage.duplicate_tool_calls)} repeats avoided)`],
    ['Time', `${(Number(usage.elapsed_ms) / 1000).toFixed(1)} s`],
  ];
  if (Array.isArray(usage.context) && usage.context.length === 2) {
    rows.push(['Context', `${count(usage.context[0])} of ${count(usage.context[1])} tokens`]);
  }
  if (Number.isFinite(usage.cost)) rows.push(['Cost', `${mark}$${usage.cost.toFixed(4)}`]);
  return rows;
}

// One line per rate-limit window of a subscription account.
export function windowText(window) {
  const span = Number.isFinite(window.minutes) ? ` over ${window.minutes >= 60 ? `${window.minutes / 60} h` : `${window.minutes} min`}` : '';
  const resets = Number.isFinite(window.resets_at) ? `, resets ${new Date(window.resets_at * 1000).toLocaleString()}` : '';
  return `${window.bucket ? `${window.bucket}: ` : ''}${count(window.used_percent)}% used${span}${resets}`;
}

export class UsageView {
  constructor(root, call, refOf) {
    this.root = root;
    this.call = call;
    this.project = projectCaller(call, refOf);
    this.chat = h('dl', {class: 'usage-chat'});
    this.chatStatus = h('p', {class: 'usage-status', role: 'status'});
    this.accounts = h('ul', {class: 'usage-accounts'});
    this.accountStatus = h('p', {class: 'usage-account-status', role: 'status'});
    root.replaceChildren(
      h('h2', {}, 'Usage'),
      h('h3', {}, 'This chat'),
      this.chat,
      this.chatStatus,
      h('h3', {}, 'Subscriptions'),
      this.accounts,
      this.accountStatus,
    );
  }

  shown() {
    this.refresh();
  }

  async refresh() {
    if (this.root.hidden) return;
    await Promise.all([this.readChat(), this.readAccounts()]);
  }

  async readChat() {
    try {
      const answer = await this.project('usage', null);
      this.chat.replaceChildren(...usageRows(answer?.usage ?? {}).flatMap(([label, value]) => [h('dt', {}, label), h('dd', {dataset: {label}}, value)]));
      this.chatStatus.textContent = answer?.usage?.measured === false && answer.usage.turns > 0 ? '~ some numbers are estimates: the provider did not report usage.' : '';
    } catch (error) {
      this.chatStatus.textContent = errorText(error);
    }
  }

  async readAccounts() {
    try {
      const rows = await this.call('subscription_usage', {});
      this.drawAccounts(Array.isArray(rows) ? rows : []);
    } catch (error) {
      this.accountStatus.textContent = errorText(error);
    }
  }

  drawAccounts(rows) {
    this.accounts.replaceChildren(
      ...rows.map((row) =>
        h(
          'li',
          {class: 'usage-account', dataset: {account: text(row.account)}},
          h('span', {class: 'usage-account-name'}, `${text(row.account)}${row.plan ? ` (${row.plan})` : ''}`),
          row.limited ? h('span', {class: 'usage-account-limited tone-warning'}, 'limited') : null,
          h('ul', {class: 'usage-windows'}, ...(Array.isArray(row.windows) ? row.windows : []).map((window) => h('li', {}, windowText(window)))),
          h('button', {type: 'button', class: 'usage-account-refresh', onclick: () => this.refreshAccount(text(row.account))}, 'Refresh'),
        ),
      ),
    );
    this.accountStatus.textContent = rows.length ? '' : 'No subscription has reported usage yet.';
  }

  async refreshAccount(account) {
    this.accountStatus.textContent = '';
    try {
      await this.call('model_account_usage', {account});
      await this.readAccounts();
    } catch (error) {
      this.accountStatus.textContent = errorText(error);
    }
  }
}
