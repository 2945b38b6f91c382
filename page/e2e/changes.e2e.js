// The Files view's Changes panel against real `git`: a project folder that
// is no repository has no panel; once it is one, the panel lists its changes,
// shows a file's diff, commits only the chosen files, refuses in the host's
// words what the repository does not allow (a push without an upstream, a
// pull over changes, a pull request to a remote that is not GitHub), and
// pushes to and pulls from a bare repository set as the upstream. A merge
// left in conflict and a GitHub remote whose `gh` is not signed in (a
// scripted `gh` on the program's PATH) are each refused in a sentence, and
// the panel goes on working after each; a file whose filter would have to
// run is not diffed, and the panel says why.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, openBrowser, openWorkspace, scriptedTool, startProgram, temporaryFolder, writeScript} from './support.js';

const IDENTITY = {
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada',
  GIT_AUTHOR_EMAIL: 'ada@example.org',
  GIT_COMMITTER_NAME: 'Ada',
  GIT_COMMITTER_EMAIL: 'ada@example.org',
};

function git(folder, ...args) {
  const ran = spawnSync('git', args, {cwd: folder, encoding: 'utf8', env: {...process.env, ...IDENTITY, HOME: folder}});
  assert.equal(ran.status, 0, `git ${args.join(' ')}: ${ran.stderr}`);
  return ran.stdout.trim();
}

describe('the Changes panel', () => {
  const run = {};
  before(async () => {
    run.scratch = temporaryFolder('qiv-page-git-');
    const bin = path.join(run.scratch, 'bin');
    fs.mkdirSync(bin);
    // Signed out: `auth status` fails as the real one does without a sign-in.
    scriptedTool(bin, 'gh', 'echo "You are not logged into any GitHub hosts." >&2\nexit 1');
    run.program = await startProgram({
      script: writeScript(run.scratch, [{content: 'Done.'}]),
      delayMs: 5,
      env: {...IDENTITY, PATH: `${bin}${path.delimiter}${process.env.PATH}`},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    fs.rmSync(run.scratch, {recursive: true, force: true});
  });

  test('shows, diffs, commits chosen files, refuses in words, pushes and pulls', async () => {
    const folder = await run.program.projectFolder();
    const page = await openWorkspace(run.browser, run.program.address);
    const panel = page.locator('#view-files .changes');
    const status = panel.locator('.changes-status');
    const listed = () => panel.locator('.changes-file').evaluateAll((items) => items.map((item) => item.dataset.path));

    // No repository: the Files view has no Changes panel.
    await page.click('.view-link[data-view="files"]');
    await page.locator('#view-files .changes[data-available="false"]').waitFor({state: 'attached', timeout: WAIT_MS});
    assert.equal(await panel.isHidden(), true, 'a folder that is no repository gets no panel');

    git(folder, 'init', '-q', '-b', 'main');
    fs.writeFileSync(path.join(folder, 'a.txt'), 'one\n');
    git(folder, 'add', 'a.txt');
    git(folder, 'commit', '-q', '-m', 'First lines');
    fs.writeFileSync(path.join(folder, 'a.txt'), 'one\ntwo\n');
    fs.writeFileSync(path.join(folder, 'b.txt'), 'bee\n');
    fs.writeFileSync(path.join(folder, 'c.txt'), 'sea\n');

    await page.click('.view-link[data-view="chat"]');
    await page.click('.view-link[data-view="files"]');
    await panel.locator('.changes-file').first().waitFor({timeout: WAIT_MS});
    assert.equal(await panel.locator('.changes-branch').textContent(), 'On branch main, with no upstream.');
    assert.deepEqual(await listed(), ['a.txt', 'b.txt', 'c.txt']);
    assert.match(await panel.locator('.changes-file[data-path="b.txt"] .changes-kind').textContent(), /^new$/);
    assert.match(await panel.locator('.changes-commit-line').first().textContent(), /First lines · Ada/);
    assert.equal(await panel.locator('.changes-forge').textContent(), 'There is no remote named origin.');

    // Each refusal is the host's sentence.
    await panel.locator('.changes-message').fill('Nothing chosen');
    for (const [button, words] of [
      ['.changes-push', 'set an upstream before pushing'],
      ['.changes-pull', 'pull needs a clean worktree'],
      ['.changes-commit-button', 'choose at least one file'],
    ]) {
      await panel.locator(button).click();
      await panel.locator('.changes-status.tone-error', {hasText: words}).waitFor({timeout: WAIT_MS});
    }

    await panel.locator('.changes-file[data-path="a.txt"] .changes-diff-open').click();
    await panel.locator('.git-diff').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await panel.locator('.git-diff .diff-add').allTextContents(), ['+two']);

    // Only the chosen files go into the commit.
    await panel.locator('.changes-file[data-path="a.txt"] .changes-choose').check();
    await panel.locator('.changes-file[data-path="b.txt"] .changes-choose').check();
    await panel.locator('.changes-message').fill('  Second line and a bee  ');
    await panel.locator('.changes-commit-button').click();
    await panel.locator('.changes-status', {hasText: 'Committed 2 files.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(await listed(), ['c.txt']);
    assert.equal(git(folder, 'log', '-1', '--format=%s'), 'Second line and a bee');
    assert.deepEqual(git(folder, 'show', '--name-only', '--format=', 'HEAD').split('\n'), ['a.txt', 'b.txt']);
    assert.match(await panel.locator('.changes-commit-line').first().textContent(), /Second line and a bee/);

    // A bare repository becomes the upstream; the next commit goes there on Push.
    const origin = path.join(run.scratch, 'origin.git');
    git(run.scratch, 'init', '-q', '--bare', '-b', 'main', origin);
    git(folder, 'remote', 'add', 'origin', origin);
    git(folder, 'push', '-q', '-u', 'origin', 'main');
    await panel.locator('.changes-file[data-path="c.txt"] .changes-choose').check();
    await panel.locator('.changes-message').fill('A sea');
    await panel.locator('.changes-commit-button').click();
    await panel.locator('.changes-branch', {hasText: 'tracking origin/main (1 ahead)'}).waitFor({timeout: WAIT_MS});
    assert.match(await panel.locator('.changes-forge').textContent(), /is not on GitHub/);
    await panel.locator('.changes-push').click();
    await panel.locator('.changes-status', {hasText: 'Pushed.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await panel.locator('.changes-branch').textContent(), 'On branch main, tracking origin/main, up to date.');
    assert.equal(git(origin, 'rev-parse', 'main'), git(folder, 'rev-parse', 'HEAD'));

    await panel.locator('.changes-pr').click();
    await panel.locator('.changes-status.tone-error', {hasText: 'this remote does not support pull requests yet'}).waitFor({timeout: WAIT_MS});

    // A commit made elsewhere comes in on Pull.
    const other = path.join(run.scratch, 'other');
    git(run.scratch, 'clone', '-q', origin, other);
    fs.writeFileSync(path.join(other, 'd.txt'), 'dee\n');
    git(other, 'add', 'd.txt');
    git(other, 'commit', '-q', '-m', 'From elsewhere');
    git(other, 'push', '-q');
    await panel.locator('.changes-pull').click();
    await panel.locator('.changes-status', {hasText: 'Pulled.'}).waitFor({timeout: WAIT_MS});
    assert.match(await panel.locator('.changes-commit-line').first().textContent(), /From elsewhere/);
    assert.equal(fs.readFileSync(path.join(folder, 'd.txt'), 'utf8'), 'dee\n');
    assert.deepEqual(run.browser.problems, []);
    run.page = page;
  });

  // Goes on from the repository the test above left: up to date with origin.
  test('refuses a merge in conflict and a pull request without a GitHub sign-in, and goes on working', async () => {
    const folder = await run.program.projectFolder();
    const {page} = run;
    assert.ok(page, 'the test above left its page open');
    const panel = page.locator('#view-files .changes');
    const refused = (words) => panel.locator('.changes-status.tone-error', {hasText: words}).waitFor({timeout: WAIT_MS});

    // Both sides change a.txt's last line; the merge stops in conflict.
    git(folder, 'checkout', '-q', '-b', 'side');
    fs.writeFileSync(path.join(folder, 'a.txt'), 'one\nside\n');
    git(folder, 'commit', '-q', '-am', 'Side line');
    git(folder, 'checkout', '-q', 'main');
    fs.writeFileSync(path.join(folder, 'a.txt'), 'one\nmain\n');
    git(folder, 'commit', '-q', '-am', 'Main line');
    const merged = spawnSync('git', ['merge', 'side'], {cwd: folder, encoding: 'utf8', env: {...process.env, ...IDENTITY, HOME: folder}});
    assert.notEqual(merged.status, 0, 'the merge stops in conflict');

    await panel.locator('.changes-refresh').click();
    await panel.locator('.changes-file[data-path="a.txt"][data-kind="conflict"]').waitFor({timeout: WAIT_MS});
    assert.match(await panel.locator('.changes-file[data-path="a.txt"] .changes-kind').textContent(), /^conflict\b/);
    await panel.locator('.changes-file[data-path="a.txt"] .changes-choose').check();
    await panel.locator('.changes-message').fill('Both lines');
    for (const [button, words] of [
      ['.changes-commit-button', 'resolve conflicts before committing'],
      ['.changes-push', 'resolve conflicts before pushing'],
    ]) {
      await panel.locator(button).click();
      await refused(words);
    }
    assert.equal(git(folder, 'log', '-1', '--format=%s'), 'Main line', 'nothing was committed over the conflict');

    // The person settles it outside; the panel reads the repository afresh.
    git(folder, 'merge', '--abort');
    git(folder, 'reset', '-q', '--hard', 'origin/main');
    await panel.locator('.changes-refresh').click();
    await panel.locator('.changes-files li', {hasText: 'Nothing to commit: the working tree is clean.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await panel.locator('.changes-branch').textContent(), 'On branch main, tracking origin/main, up to date.');

    // A GitHub remote: the panel says `gh` is not signed in, and the pull
    // request is refused before `gh` is asked to make one.
    git(folder, 'remote', 'set-url', 'origin', 'https://github.com/ada/rye.git');
    await panel.locator('.changes-refresh').click();
    await panel
      .locator('.changes-forge', {hasText: 'GitHub CLI (gh) is not signed in: sign in with it to open pull requests.'})
      .waitFor({timeout: WAIT_MS});
    await panel.locator('.changes-pr').click();
    await refused('sign in with GitHub CLI first');

    // And it still commits the files chosen.
    fs.writeFileSync(path.join(folder, 'e.txt'), 'ee\n');
    await panel.locator('.changes-refresh').click();
    await panel.locator('.changes-file[data-path="e.txt"] .changes-choose').check();
    await panel.locator('.changes-message').fill('An e');
    await panel.locator('.changes-commit-button').click();
    await panel.locator('.changes-status.tone-success', {hasText: 'Committed e.txt.'}).waitFor({timeout: WAIT_MS});
    assert.equal(git(folder, 'log', '-1', '--format=%s'), 'An e');

    // A filter the repository's settings name is not run to show a file:
    // its diff says why it is not shown.
    const ran = path.join(run.scratch, 'filter-ran');
    fs.writeFileSync(path.join(folder, '.gitattributes'), 'e.txt filter=stamp\n');
    git(folder, 'config', 'filter.stamp.clean', `sh -c 'echo clean >> "${ran}"; cat'`);
    fs.writeFileSync(path.join(folder, 'e.txt'), 'ee, changed\n');
    await panel.locator('.changes-refresh').click();
    await panel.locator('.changes-file[data-path="e.txt"] .changes-diff-open').click();
    await panel
      .locator('.changes-diff .tone-error', {hasText: 'the difference is not shown: Git would run the repository\'s filter "stamp" to make it'})
      .waitFor({timeout: WAIT_MS});
    assert.equal(fs.existsSync(ran), false, 'the filter never ran');
    assert.deepEqual(run.browser.problems, []);
  });
});
