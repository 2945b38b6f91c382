// The project's files from the page: the chat's line of a write and of an
// edit opens the change as a diff, and the Files view lists the project,
// shows a file, keeps a version at each of the person's own saves, compares
// one with the text now, restores one and follows changes live, also those
// made while it was hidden; the project is given another folder.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, chooseAuto, compareWithReference, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'files.png');
const SCRIPT = [
  {content: 'Writing the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: 'one\ntwo\nthree\n'}}]},
  {content: 'Now the edit. ', tool_calls: [{name: 'files.edit', arguments: {path: 'notes.md', edits: [{find: 'two', replace: 'TWO'}]}}]},
  {content: 'The notes are written and edited.'},
];

const diffLines = (root) => root.locator('.diff li').allTextContents();

describe('files and their changes', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('a write and an edit show their diffs from the chat', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write the notes, then change two.');
    const turn = page.locator('.turn[data-finished="true"]').last();
    await turn.waitFor({timeout: WAIT_MS});
    const changes = turn.locator('.activity-line:has(.activity-diff)');
    assert.equal(await changes.count(), 2, 'the write and the edit each open their change');

    await changes.nth(0).locator('.activity-diff').click();
    await changes.nth(0).locator('.diff').waitFor({timeout: WAIT_MS});
    assert.match(await changes.nth(0).locator('.diff-title').textContent(), /notes\.md \(new file\)/);
    assert.deepEqual(await diffLines(changes.nth(0)), ['+ one', '+ two', '+ three']);

    await changes.nth(1).locator('.activity-diff').click();
    await changes.nth(1).locator('.diff').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await diffLines(changes.nth(1)), ['  one', '- two', '+ TWO', '  three']);
    // A second click folds it away again.
    await changes.nth(1).locator('.activity-diff').click();
    assert.equal(await changes.nth(1).locator('.diff').count(), 0);

    // The turn's trace opens under it, and a call of it on its detail.
    await turn.locator('.turn-trace-open').click();
    await turn.locator('.trace-lines li').first().waitFor({timeout: WAIT_MS});
    await turn.locator('.trace-lines .call-open', {hasText: 'files.edit'}).click();
    await turn.locator('.call-json', {hasText: '"find": "two"'}).waitFor({timeout: WAIT_MS});

    // The chat is renamed from beside the views.
    await page.click('.rename summary');
    await page.fill('.rename-chat-name', 'Notes work');
    await page.click('.rename-chat button');
    await page.locator('#session-title', {hasText: 'Notes work'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test('the Files view lists, previews, restores and follows the change', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="files"]');
    const view = page.locator('#view-files');
    const notes = view.locator('.file-entry[data-path="notes.md"]');
    await notes.waitFor({timeout: WAIT_MS});
    await notes.locator('button').click();
    await view.locator('.file-text').waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.file-text').textContent(), 'one\nTWO\nthree\n');

    // The version that holds the text from before the edit.
    const versions = view.locator('.file-versions li');
    assert.ok((await versions.count()) >= 2, 'the write and the edit each kept a version');
    const earlier = await versionHolding(run.program, 'notes.md', 'one\ntwo\nthree\n');
    await view.locator(`.file-versions li[data-artifact="${earlier}"] .version-restore`).click();
    await view.locator('.files-message', {hasText: 'Restored notes.md.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.file-text', {hasText: 'two'}).waitFor({timeout: WAIT_MS});
    const folder = await run.program.projectFolder();
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'one\ntwo\nthree\n');
    // The restore kept what it replaced, so it can be undone from the list.
    const replaced = await versionHolding(run.program, 'notes.md', 'one\nTWO\nthree\n');
    assert.equal(await view.locator(`.file-versions li[data-artifact="${replaced}"]`).count(), 1);

    // The person changes the text, then replaces a word in it.
    await saveThenReplace(view, 'edited here\n', 'edited', 'changed', 'changed here');
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'changed here\n');

    // A change from elsewhere while the person edits is not lost under them:
    // they are told, and saving over it is refused in the host's words.
    await view.locator('.file-edit-open').click();
    await view.locator('.file-editor').fill('mine\n');
    await run.program.call('resource', {ref: await currentRef(run.program, 'file', 'notes.md'), operation: {kind: 'file_write', input: {text: 'theirs\n'}}});
    await view.locator('.files-message', {hasText: 'changed since it was read'}).waitFor({timeout: WAIT_MS});
    await view.locator('.file-save').click();
    await view.locator('.files-message', {hasText: 'notes.md changed since it was read; read it again'}).waitFor({timeout: WAIT_MS});
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'theirs\n');
    await notes.locator('button').click();

    // A change made from elsewhere shows once the host announces it: the
    // file's text, and a new file in the listing.
    for (const [id, text] of [['notes.md', 'changed from elsewhere\n'], ['later.md', 'later\n']]) {
      await run.program.call('resource', {ref: await currentRef(run.program, 'file', id), operation: {kind: 'file_write', input: {text}}});
    }
    await view.locator('.file-text', {hasText: 'changed from elsewhere'}).waitFor({timeout: WAIT_MS});
    await view.locator('.file-entry[data-path="later.md"]').waitFor({timeout: WAIT_MS});

    compareWithReference(
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list'), view.locator('.file-versions')]}),
      reference,
    );
    assert.deepEqual(run.browser.problems, []);
  });

  test('a file shown in the Files view is read again on coming back only if it changed meanwhile', async () => {
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'watched.md'), 'first words\n');
    const page = await openWorkspace(run.browser, run.program.address);
    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/rpc')) sent.push(request.postDataJSON()?.params?.operation?.kind);
    });
    const probed = () =>
      page.waitForResponse((response) => response.url().endsWith('/rpc') && response.request().postDataJSON()?.params?.operation?.kind === 'file_probe', {timeout: WAIT_MS});
    await page.click('a.view-link[data-view="files"]');
    const view = page.locator('#view-files');
    await view.locator('.file-entry[data-path="watched.md"] button').click();
    await view.locator('.file-text', {hasText: 'first words'}).waitFor({timeout: WAIT_MS});
    // Marks the text drawn now: a text drawn anew has no mark.
    const drawn = () => view.locator('.file-text').evaluate((shown) => shown.dataset.seen === 'yes');
    await view.locator('.file-text').evaluate((shown) => (shown.dataset.seen = 'yes'));

    // Unchanged: the text the person was reading stays as it was drawn.
    await page.click('a.view-link[data-view="chat"]');
    const unchanged = probed();
    sent.length = 0;
    await page.click('a.view-link[data-view="files"]');
    await unchanged;
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(sent.includes('file_read'), false, 'an unchanged file is not read again');
    assert.equal(await drawn(), true);

    // Rewritten while the view was hidden, to the same size: read again.
    await page.click('a.view-link[data-view="chat"]');
    fs.writeFileSync(path.join(folder, 'watched.md'), 'other words\n');
    await page.click('a.view-link[data-view="files"]');
    await view.locator('.file-text', {hasText: 'other words'}).waitFor({timeout: WAIT_MS});
    assert.equal(await drawn(), false);
    assert.deepEqual(run.browser.problems, []);
    // Each open page holds one of the browser's few connections to the program.
    await page.close();
  });

  test('the person\'s Save and Replace each keep a version, dated, that compares with the text now', async () => {
    const started = Date.now();
    const folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(folder, 'plan.md'), 'alpha\n');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="files"]');
    const view = page.locator('#view-files');
    const entry = view.locator('.file-entry[data-path="plan.md"]');
    await entry.waitFor({timeout: WAIT_MS});
    await entry.locator('button').click();
    await view.locator('.file-text', {hasText: 'alpha'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.file-versions li').count(), 0);
    const items = view.locator('.file-versions li');
    const listed = () => items.evaluateAll((lis) => lis.map((li) => li.dataset.artifact));

    // The first Save lists the text it left at once, above the one it replaced.
    await view.locator('.file-edit-open').click();
    await view.locator('.file-editor').fill('alpha\nbeta\n');
    await view.locator('.file-save').click();
    await view.locator('.file-text', {hasText: 'beta'}).waitFor({timeout: WAIT_MS});
    await items.nth(1).waitFor({timeout: WAIT_MS});
    const first = await versionHolding(run.program, 'plan.md', 'alpha\n');
    const typed = await versionHolding(run.program, 'plan.md', 'alpha\nbeta\n');
    assert.deepEqual(await listed(), [typed, first]);

    await view.locator('.file-replace-open').click();
    await view.locator('.file-find').fill('beta');
    await view.locator('.file-replace').fill('gamma');
    await view.locator('.file-replace-save').click();
    await view.locator('.file-text', {hasText: 'gamma'}).waitFor({timeout: WAIT_MS});
    await items.nth(2).waitFor({timeout: WAIT_MS});

    // Newest first: the text now, the text the Save left, the text it replaced.
    const now = await versionHolding(run.program, 'plan.md', 'alpha\ngamma\n');
    assert.deepEqual(await listed(), [now, typed, first]);
    // Each says when it was kept: a time of this test's run.
    const artifacts = await run.program.call('resource', {ref: await currentRef(run.program, 'artifact'), operation: {kind: 'artifacts', input: null}});
    for (const id of [now, typed, first]) {
      const keptMs = Date.parse(artifacts.find((one) => one.id === id).created_at);
      assert.ok(keptMs >= started - 1000 && keptMs <= Date.now(), `${id} kept at ${keptMs}`);
      assert.match(await view.locator(`.file-versions li[data-artifact="${id}"] .version-name`).textContent(), /^kept .*\d:\d\d:\d\d.* · \d+ bytes$/);
    }

    // Each compares with the text the file holds now.
    const cases = [
      {id: first, lines: ['  alpha', '+ gamma']},
      {id: typed, lines: ['  alpha', '- beta', '+ gamma']},
    ];
    for (const c of cases) {
      const item = view.locator(`.file-versions li[data-artifact="${c.id}"]`);
      await item.locator('.version-compare').click();
      await item.locator('.diff').waitFor({timeout: WAIT_MS});
      assert.equal(await item.locator('.diff-title').textContent(), 'From this version to plan.md now');
      assert.deepEqual(await diffLines(item), c.lines);
      await item.locator('.version-compare').click();
      assert.equal(await item.locator('.diff').count(), 0);
    }

    // The first text comes back, and the text it replaced is kept in turn.
    await view.locator(`.file-versions li[data-artifact="${first}"] .version-restore`).click();
    await view.locator('.files-message', {hasText: 'Restored plan.md.'}).waitFor({timeout: WAIT_MS});
    assert.equal(fs.readFileSync(path.join(folder, 'plan.md'), 'utf8'), 'alpha\n');
    const undo = await versionHolding(run.program, 'plan.md', 'alpha\ngamma\n');
    await view.locator(`.file-versions li[data-artifact="${undo}"]`).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test('a save from the Files view keeps the file\'s line ends and encoding', async () => {
    const folder = await run.program.projectFolder();
    const utf16 = (text) => Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]);
    const cases = [
      {name: 'windows.txt', before: Buffer.from('alpha\r\nbeta\r\n'), shown: 'alpha\nbeta\n', typed: 'alpha\nbeta\ngamma\n', after: Buffer.from('alpha\r\nbeta\r\ngamma\r\n')},
      {name: 'wide.txt', before: utf16('one\n'), shown: 'one\n', typed: 'one\ntwo\n', after: utf16('one\ntwo\n')},
    ];
    for (const c of cases) fs.writeFileSync(path.join(folder, c.name), c.before);
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="files"]');
    const view = page.locator('#view-files');
    for (const c of cases) {
      const entry = view.locator(`.file-entry[data-path="${c.name}"]`);
      await entry.waitFor({timeout: WAIT_MS});
      await entry.locator('button').click();
      await view.locator('.file-text', {hasText: c.shown.trim()}).waitFor({timeout: WAIT_MS});
      assert.equal(await view.locator('.file-text').textContent(), c.shown, c.name);
      await view.locator('.file-edit-open').click();
      await view.locator('.file-editor').fill(c.typed);
      await view.locator('.file-save').click();
      await view.locator('.files-message', {hasText: `Saved ${c.name}.`}).waitFor({timeout: WAIT_MS});
      assert.deepEqual(fs.readFileSync(path.join(folder, c.name)), c.after, c.name);
    }
    assert.deepEqual(run.browser.problems, []);
  });

  test('the project is given another folder from beside the views, and a file in its place is refused', async () => {
    const moved = temporaryFolder('qiv-page-folder-');
    fs.writeFileSync(path.join(moved, 'moved.md'), 'here now\n');
    const page = await openWorkspace(run.browser, run.program.address);
    const before = await run.program.projectFolder();
    await page.click('.rename summary');
    await page.locator('.project-folder-now', {hasText: `Folder: ${before}`}).waitFor({timeout: WAIT_MS});
    const form = page.locator('.project-folder');

    const file = path.join(moved, 'moved.md');
    await form.locator('.project-folder-path').fill(file);
    await form.locator('button').click();
    await page.locator('.rename-status', {hasText: `${file} is not a folder`}).waitFor({timeout: WAIT_MS});
    assert.equal(await run.program.projectFolder(), before);

    await form.locator('.project-folder-path').fill(moved);
    await form.locator('button').click();
    await page.waitForFunction(() => document.querySelector('.project-folder-path').value === '', null, {timeout: WAIT_MS});
    assert.equal(await page.textContent('.rename-status'), '');
    assert.equal(await run.program.projectFolder(), fs.realpathSync(moved));
    await page.locator('.project-folder-now', {hasText: `Folder: ${fs.realpathSync(moved)}`}).waitFor({timeout: WAIT_MS});
    await page.click('a.view-link[data-view="files"]');
    await page.locator('#view-files .file-entry[data-path="moved.md"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

// The id of the kept version of `path` whose text is `text`.
async function versionHolding(program, path, text) {
  const ref = await currentRef(program, 'artifact');
  const kept = await program.call('resource', {ref, operation: {kind: 'artifacts', input: null}});
  for (const version of kept.filter((one) => one.path === path)) {
    const slice = await program.call('resource', {ref: version.ref, operation: {kind: 'artifact', input: null}});
    if (slice.text === text) return version.id;
  }
  assert.fail(`no kept version of ${path} holds ${JSON.stringify(text)}`);
}

// The person's Edit and Save of `typed` in the open file, then one Replace
// of `find` with `replace`, which leaves text holding `after`.
async function saveThenReplace(view, typed, find, replace, after) {
  await view.locator('.file-edit-open').click();
  await view.locator('.file-editor').fill(typed);
  await view.locator('.file-save').click();
  await view.locator('.file-text', {hasText: typed.trim()}).waitFor({timeout: WAIT_MS});
  await view.locator('.file-replace-open').click();
  await view.locator('.file-find').fill(find);
  await view.locator('.file-replace').fill(replace);
  await view.locator('.file-replace-save').click();
  await view.locator('.file-text', {hasText: after}).waitFor({timeout: WAIT_MS});
}
