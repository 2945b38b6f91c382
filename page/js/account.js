// The QIV account in the Models panel: who this computer is signed in as,
// the cloud balance, and the buttons to sign in (in the browser), cancel a
// sign-in that waits, sign out, manage the account and add credit. The
// sign-in ends in the background: its "devirir:account" event brings the
// new state, and "devirir:cloud" says how the models key went.
import {errorText, h} from './dom.js';

export class AccountView {
  constructor(root, call) {
    this.call = call;
    this.state = h('p', {id: 'account-state'});
    this.balance = h('p', {id: 'account-balance'});
    this.status = h('p', {id: 'account-status', role: 'status'});
    const button = (id, label, onclick) => h('button', {type: 'button', id, onclick}, label);
    this.signIn = button('account-sign-in', 'Sign in', () => this.run('devirir.account_sign_in'));
    this.cancel = button('account-cancel', 'Cancel', () => this.run('devirir.account_cancel'));
    this.signOut = button('account-sign-out', 'Sign out', () => this.run('devirir.account_sign_out'));
    this.manage = button('account-manage', 'Manage account', () => this.run('devirir.manage_account'));
    this.credit = button('account-add-credit', 'Add credit', () => this.run('devirir.add_credit'));
    root.replaceChildren(
      h('h3', {}, 'QIV Account'),
      this.state,
      this.balance,
      h('div', {class: 'account-actions'}, this.signIn, this.cancel, this.signOut, this.manage, this.credit),
      this.status,
    );
    this.show({state: 'signed_out', waiting: false});
  }

  async ext(name, params = {}) {
    return this.call('ext', {name, params});
  }

  // The launch's check asks the service; a later look shows what is known.
  async refresh({check = false} = {}) {
    try {
      this.show(await this.ext('devirir.account', check ? {check: true} : {mobile: true}));
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  show(status) {
    const signedIn = status?.state === 'signed_in';
    this.state.textContent = signedIn
      ? `Signed in as ${status.profile?.email ?? ''}`
      : status?.waiting ? 'Finish signing in in your browser.' : 'Not signed in';
    if (signedIn && status?.waiting) this.state.textContent += ' (signing in again in your browser)';
    this.signIn.hidden = Boolean(status?.waiting);
    this.cancel.hidden = !status?.waiting;
    this.signOut.hidden = !signedIn;
    this.manage.hidden = !signedIn;
    this.credit.hidden = !signedIn;
    if (!signedIn) this.balance.textContent = '';
    if (signedIn) this.loadBalance();
  }

  async loadBalance() {
    try {
      const answer = await this.ext('devirir.cloud');
      this.balance.textContent = answer?.balance ? `Balance: ${answer.balance}` : (answer?.error ?? '');
    } catch (error) {
      this.balance.textContent = errorText(error);
    }
  }

  async run(name) {
    this.status.textContent = '';
    try {
      const answer = await this.ext(name);
      if (answer && typeof answer === 'object' && 'state' in answer) this.show(answer);
    } catch (error) {
      this.status.textContent = errorText(error);
    }
  }

  // The page events of the account and the cloud.
  event(name, payload) {
    if (name === 'devirir:account') {
      this.show(payload);
      this.status.textContent = payload?.error ?? '';
    } else if (name === 'devirir:cloud') {
      if (payload?.error) this.status.textContent = payload.error;
      this.refresh();
    }
  }
}
