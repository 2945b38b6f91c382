// The QIV account in the Models panel: who this computer is signed in as,
// the cloud balance, and the buttons to sign in (in the browser), cancel a
// sign-in that waits, sign out, manage the account and add credit. The
// sign-in ends in the background: its "devirir:account" event brings the
// new state, and "devirir:cloud" says how the models key went. Signed in,
// Copy to Cloud sends the open project to the account's cloud runtime; its
// "devirir:cloud_copy" statuses show how far it got, and Stop ends it.
// Where the account has a cloud runtime to offer, Open in the Cloud shows
// that runtime's page in the window, at the open project.
import {errorText, h} from './dom.js';

// A copy's status ({phase, name, ...}) as the line the person reads.
export function copyStatusText(status) {
  const name = `\u201c${status?.name ?? ''}\u201d`;
  switch (status?.phase) {
    case 'starting': return `Copying ${name} to the cloud\u2026`;
    case 'copying': return `Copying ${name}: ${status.files} of ${status.total_files} files, ${status.bytes} of ${status.total_bytes} bytes`;
    case 'done': return `${name} is in the cloud.`;
    case 'failed': return status.error ?? '';
    case 'stopped': return 'The copy was stopped.';
    default: return '';
  }
}

export class AccountView {
  // `project` answers the id of the project the page shows.
  constructor(root, call, project = () => null) {
    this.call = call;
    this.project = project;
    this.state = h('p', {id: 'account-state'});
    this.balance = h('p', {id: 'account-balance'});
    this.status = h('p', {id: 'account-status', role: 'status'});
    const button = (id, label, onclick) => h('button', {type: 'button', id, onclick}, label);
    this.signIn = button('account-sign-in', 'Sign in', () => this.run('devirir.account_sign_in'));
    this.cancel = button('account-cancel', 'Cancel', () => this.run('devirir.account_cancel'));
    this.signOut = button('account-sign-out', 'Sign out', () => this.run('devirir.account_sign_out'));
    this.manage = button('account-manage', 'Manage account', () => this.run('devirir.manage_account'));
    this.credit = button('account-add-credit', 'Add credit', () => this.run('devirir.add_credit'));
    this.copy = button('cloud-copy', 'Copy to Cloud', () => this.copyProject());
    this.copyStop = button('cloud-copy-stop', 'Stop', () => this.run('devirir.cloud_copy_stop'));
    this.copyClear = button('cloud-copy-clear', 'Dismiss', () => this.clearCopy());
    this.cloudOpen = button('cloud-open', 'Open in the Cloud', () => this.openCloud());
    this.cloudOpen.hidden = true;
    this.copyStatus = h('p', {id: 'cloud-copy-status', role: 'status'});
    this.copyRow = h('div', {class: 'account-actions'}, this.cloudOpen, this.copy, this.copyStop, this.copyClear);
    root.replaceChildren(
      h('h3', {}, 'QIV Account'),
      this.state,
      this.balance,
      h('div', {class: 'account-actions'}, this.signIn, this.cancel, this.signOut, this.manage, this.credit),
      this.status,
      this.copyRow,
      this.copyStatus,
    );
    this.showCopy(null);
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
    this.copyRow.hidden = !signedIn;
    if (!signedIn) this.balance.textContent = '';
    if (signedIn) {
      this.loadBalance();
      this.loadCopy();
    }
  }

  // The last copy's status, which a page opened later also shows.
  async loadCopy() {
    try {
      const place = await this.ext('devirir.cloud_place');
      this.cloudOpen.hidden = place?.available !== true;
      this.showCopy(place?.copy ?? null);
    } catch (error) {
      this.copyStatus.textContent = errorText(error);
    }
  }

  showCopy(status) {
    if (status?.phase === 'starting') this.copyBegan = true;
    const running = status?.phase === 'starting' || status?.phase === 'copying';
    this.copy.disabled = running;
    this.copyStop.hidden = !running;
    this.copyClear.hidden = !status || running;
    this.copyStatus.textContent = copyStatusText(status);
  }

  async copyProject() {
    const project = this.project();
    if (!project) {
      this.copyStatus.textContent = 'Open a project to copy it to the cloud.';
      return;
    }
    this.copy.disabled = true;
    this.copyBegan = false;
    try {
      await this.ext('devirir.cloud_copy', {project});
    } catch (error) {
      // A copy that began says how it ended in its statuses; one refused
      // before that (another copy runs, no such project) says it here.
      if (!this.copyBegan) this.copyStatus.textContent = errorText(error);
    } finally {
      this.copy.disabled = !this.copyStop.hidden;
    }
  }

  // Opened, the window leaves this page for the cloud runtime's; what
  // stood in the way is said here.
  async openCloud() {
    const project = this.project();
    this.cloudOpen.disabled = true;
    this.copyStatus.textContent = 'Opening the cloud\u2026';
    try {
      await this.ext('devirir.cloud_open', project ? {project} : {});
      this.copyStatus.textContent = '';
    } catch (error) {
      this.copyStatus.textContent = errorText(error);
    } finally {
      this.cloudOpen.disabled = false;
    }
  }

  async clearCopy() {
    try {
      await this.ext('devirir.cloud_copy_clear');
      this.showCopy(null);
    } catch (error) {
      this.copyStatus.textContent = errorText(error);
    }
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
    } else if (name === 'devirir:cloud_copy') {
      this.showCopy(payload);
    } else if (name === 'devirir:cloud') {
      if (payload?.error) this.status.textContent = payload.error;
      this.refresh();
    }
  }
}
