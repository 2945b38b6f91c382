// The Changes panel of the Files view: the project's Git repository as the
// host reads it (branch, upstream, changed files, recent commits, what the
// GitHub tool says), one file's difference, and committing the chosen files,
// pulling, pushing and opening a pull request. A project whose folder is no
// repository gets no panel. Every refusal is the host's own sentence.
import {h, errorText, text} from './dom.js';
import {coalesced} from './project.js';

// The panel's host methods, each answering a fresh state but the diff.
export function gitCalls(run) {
  return {
    state: () => run('devirir.git_state', {}),
    diff: (path, staged) => run('devirir.git_diff', {path, staged}),
    commit: (message, paths) => run('devirir.git_commit', {message, paths}),
    pull: () => run('devirir.git_pull', {}),
    push: () => run('devirir.git_push', {}),
    pullRequest: () => run('devirir.pr_create', {}),
  };
}

// What the GitHub tool says of the origin remote, in a sentence.
export function forgeText(forge) {
  const remote = text(forge?.remote);
  if (forge?.kind !== 'github') {
    return remote ? `The remote ${remote} is not on GitHub: pull requests are not offered for it.` : 'There is no remote named origin.';
  }
  if (forge.cli === false) return 'GitHub CLI (gh) is not installed: pull requests need it.';
  if (forge.authenticated !== true) return 'GitHub CLI (gh) is not signed in: sign in with it to open pull requests.';
  const request = forge.pull_request;
  if (request && typeof request === 'object') {
    return `Pull request #${text(request.number)} ${text(request.title)} is ${text(request.state).toLowerCase()}.`;
  }
  const base = text(forge.default_branch);
  const branchOf = base ? `The default branch is ${base}.` : 'The default branch could not be read.';
  return `${branchOf} ${forge.can_create === true ? 'A pull request can be opened for this branch.' : 'This branch has no pull request.'}`;
}

// Where the branch stands with its upstream, in a sentence.
export function branchText(state) {
  const branch = text(state?.branch);
  if (state?.detached === true) return `The head is detached (${branch}).`;
  const upstream = text(state?.upstream);
  if (!upstream) return `On branch ${branch}, with no upstream.`;
  const ahead = Number(state?.ahead) || 0;
  const behind = Number(state?.behind) || 0;
  const counts = [ahead ? `${ahead} ahead` : '', behind ? `${behind} behind` : ''].filter(Boolean).join(', ');
  return `On branch ${branch}, tracking ${upstream}${counts ? ` (${counts})` : ', up to date'}.`;
}

const KIND_WORDS = {untracked: 'new', conflict: 'conflict', renamed: 'renamed', deleted: 'deleted', added: 'added', modified: 'modified'};

export class ChangesPanel {
  constructor(git) {
    this.git = git;
    this.state = null;
    this.chosen = new Set();
    this.busy = false;
    // The files change in bursts: one read answers a burst.
    this.reread = coalesced(() => this.read());
    this.branch = h('p', {class: 'changes-branch'});
    this.forge = h('p', {class: 'changes-forge tone-muted'});
    this.list = h('ul', {class: 'changes-files'});
    this.diffBox = h('div', {class: 'changes-diff'});
    this.message = h('input', {class: 'changes-message', 'aria-label': 'Commit message', placeholder: 'Commit message'});
    this.status = h('p', {class: 'changes-status', role: 'status'});
    this.commits = h('ol', {class: 'changes-commits'});
    const button = (cls, label, act) => h('button', {type: 'button', class: cls, onclick: () => act()}, label);
    this.root = h(
      'section',
      {class: 'changes', hidden: true},
      h('h3', {}, 'Changes'),
      this.branch,
      this.forge,
      this.list,
      this.diffBox,
      h('div', {class: 'inline-form changes-commit'}, this.message, button('changes-commit-button', 'Commit chosen files', () => this.commit())),
      h(
        'div',
        {class: 'task-actions changes-actions'},
        button('changes-pull', 'Pull', () => this.act('Pulling…', () => this.git.pull(), 'Pulled.')),
        button('changes-push', 'Push', () => this.act('Pushing…', () => this.git.push(), 'Pushed.')),
        button('changes-pr', 'Open a pull request', () => this.act('Opening a pull request…', () => this.git.pullRequest(), 'The pull request is open.')),
        button('changes-refresh', 'Refresh', () => this.refresh()),
      ),
      this.status,
      h('h4', {}, 'Recent commits'),
      this.commits,
    );
  }

  refresh() {
    return this.reread();
  }

  async read() {
    try {
      this.draw(await this.git.state());
    } catch (error) {
      // A project folder that is gone is said where the panel would be.
      this.root.hidden = false;
      this.status.className = 'changes-status tone-error';
      this.status.textContent = errorText(error);
    }
  }

  draw(state) {
    this.state = state;
    this.root.hidden = state?.available !== true;
    this.root.dataset.available = String(!this.root.hidden);
    if (this.root.hidden) return;
    const files = Array.isArray(state.files) ? state.files : [];
    const listed = new Set(files.map((file) => text(file.path)));
    // A choice of a file no longer listed goes with it.
    for (const path of this.chosen) if (!listed.has(path)) this.chosen.delete(path);
    this.branch.textContent = branchText(state);
    this.forge.textContent = forgeText(state.forge);
    this.list.replaceChildren(
      ...(files.length ? files.map((file) => this.fileItem(file)) : [h('li', {class: 'tone-muted'}, 'Nothing to commit: the working tree is clean.')]),
    );
    const commits = Array.isArray(state.commits) ? state.commits : [];
    this.commits.replaceChildren(
      ...(commits.length
        ? commits.map((commit) =>
            h('li', {class: 'changes-commit-line', title: text(commit.id)},
              h('code', {}, text(commit.short)), ' ', text(commit.subject), h('span', {class: 'tone-muted'}, ` · ${text(commit.author)} · ${text(commit.time)}`)),
          )
        : [h('li', {class: 'tone-muted'}, 'No commits yet.')]),
    );
  }

  fileItem(file) {
    const path = text(file.path);
    const choose = h('input', {type: 'checkbox', class: 'changes-choose', 'aria-label': `Choose ${path}`});
    choose.checked = this.chosen.has(path);
    choose.addEventListener('change', () => (choose.checked ? this.chosen.add(path) : this.chosen.delete(path)));
    const diff = (staged) => h('button', {type: 'button', class: staged ? 'changes-diff-staged' : 'changes-diff-open', onclick: () => this.showDiff(path, staged)}, staged ? 'Staged diff' : 'Diff');
    return h(
      'li',
      {class: 'changes-file', dataset: {path, kind: text(file.kind)}},
      h('label', {}, choose, ' ', h('span', {class: 'file-name'}, path)),
      h('span', {class: `changes-kind${file.kind === 'conflict' ? ' tone-error' : ' tone-muted'}`}, `${KIND_WORDS[file.kind] ?? text(file.kind)}${file.staged === true ? ', staged' : ''}`),
      diff(false),
      file.staged === true ? diff(true) : null,
    );
  }

  async showDiff(path, staged) {
    this.diffBox.replaceChildren(h('p', {class: 'tone-muted'}, 'Reading the difference…'));
    try {
      const answer = await this.git.diff(path, staged);
      const body = text(answer?.text);
      const lines = body.split('\n');
      if (lines[lines.length - 1] === '') lines.pop();
      const lineClass = (line) => (line.startsWith('+') && !line.startsWith('+++') ? 'diff-add' : line.startsWith('-') && !line.startsWith('---') ? 'diff-remove' : null);
      this.diffBox.replaceChildren(
        h('p', {class: 'diff-title'}, staged ? `${path} (staged)` : path),
        lines.length
          ? h('ul', {class: 'diff git-diff'}, lines.map((line) => h('li', {class: lineClass(line)}, line)))
          : h('p', {class: 'tone-muted'}, staged ? 'Nothing of this file is staged.' : 'Git shows no difference for this file: a new file has none until it is committed.'),
      );
    } catch (error) {
      this.diffBox.replaceChildren(h('p', {class: 'tone-error'}, errorText(error)));
    }
  }

  commit() {
    const paths = [...this.chosen];
    return this.act('Committing…', () => this.git.commit(this.message.value, paths), `Committed ${paths.length === 1 ? paths[0] : `${paths.length} files`}.`, () => {
      this.message.value = '';
      this.chosen.clear();
      this.diffBox.replaceChildren();
    });
  }

  // One changing call: its progress, then the fresh state it answers, or
  // its refusal as the host words it.
  async act(doing, run, done, after = () => {}) {
    if (this.busy) return;
    this.busy = true;
    this.status.className = 'changes-status tone-muted';
    this.status.textContent = doing;
    try {
      const state = await run();
      after();
      this.draw(state);
      this.status.className = 'changes-status tone-success';
      this.status.textContent = done;
    } catch (error) {
      this.status.className = 'changes-status tone-error';
      this.status.textContent = errorText(error);
    } finally {
      this.busy = false;
    }
  }
}
