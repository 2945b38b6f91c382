// The side panel beside the chat, in Chromium against the real program and
// the mock model: the project's artifacts are listed and read piece by
// piece, an agent's folder is shown, pointed elsewhere and given back, and
// the session commands that move the chat are followed by the page.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import {WAIT_MS, chooseAuto, delayEvents, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SCRIPT = [
  {content: 'A helper first. ', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'keeps notes'}}]},
  {content: 'Now the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: 'hello notes\n'}}]},
  {content: 'The helper is made and the notes are written.'},
];

describe('artifacts and agent folders in the side panel', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('the panel lists and reads artifacts and sets an agent folder', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Make a helper and write the notes.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});

    const artifact = page.locator('#artifacts .artifact', {hasText: 'notes.md'}).first();
    await artifact.waitFor({timeout: WAIT_MS});
    await artifact.locator('.artifact-open').click();
    await artifact.locator('.artifact-text').waitFor({timeout: WAIT_MS});
    assert.equal(await artifact.locator('.artifact-text').textContent(), 'hello notes\n');
    // A piece with nothing after it has no button under it, nor any word in its place.
    assert.equal(await artifact.locator('.artifact-body').textContent(), 'hello notes\n');
    // A later turn reads the list again; the piece the person opened stays open.
    // Each reading puts the list's items back in place, which the page notes.
    await page.evaluate(() => {
      globalThis.artifactListsDrawn = 0;
      new MutationObserver(() => {
        globalThis.artifactListsDrawn += 1;
      }).observe(document.getElementById('artifacts'), {childList: true});
    });
    await sendMessage(page, 'Anything else?');
    await page.locator('.turn[data-finished="true"]').nth(1).waitFor({timeout: WAIT_MS});
    await page.waitForFunction(() => globalThis.artifactListsDrawn > 0, null, {timeout: WAIT_MS});
    assert.equal(await artifact.locator('.artifact-text').count(), 1);

    const helper = page.locator('#agents .agent', {hasText: 'helper'});
    await helper.waitFor({timeout: WAIT_MS});
    // The folder is changed through the host's method, which reaches an agent placed on another computer too.
    const folderCalls = [];
    page.on('request', (request) => {
      if (!request.url().endsWith('/rpc')) return;
      const body = JSON.parse(request.postData() ?? '{}');
      if (body.method === 'agent_folder') folderCalls.push(body.params);
    });
    await helper.locator('.agent-folder-open').click();
    await helper.locator('.agent-folder-now', {hasText: "Works in the project's folder"}).waitFor({timeout: WAIT_MS});

    await helper.locator('.agent-folder-path').fill('relative/place');
    await helper.locator('.agent-folder-set').click();
    await helper.locator('.agent-folder-status', {hasText: "give the folder's full path, starting with /"}).waitFor({timeout: WAIT_MS});

    const chosen = fs.realpathSync(temporaryFolder('qiv-page-folder-'));
    await helper.locator('.agent-folder-path').fill(chosen);
    await helper.locator('.agent-folder-set').click();
    await helper.locator('.agent-folder-now', {hasText: `Works in ${chosen}`}).waitFor({timeout: WAIT_MS});
    await helper.locator('.agent-folder-reset').click();
    await helper.locator('.agent-folder-now', {hasText: "Works in the project's folder"}).waitFor({timeout: WAIT_MS});
    assert.equal(await helper.locator('.agent-folder-reset').count(), 0);
    const {summary} = await run.program.call('hello');
    assert.deepEqual(folderCalls, [
      {project: summary.project.id, agent: 'helper', path: 'relative/place'},
      {project: summary.project.id, agent: 'helper', path: chosen},
      {project: summary.project.id, agent: 'helper', path: null},
    ]);

    // The panel reads the graph again (the helper paused): a path and a message the
    // person is typing stay, and so does the open Folder box.
    await helper.locator('.agent-message-text').fill('a message half typed');
    await helper.locator('.agent-folder-path').fill('/a/path/half/typed');
    await helper.locator('.agent-pause').click();
    await helper.locator('.agent-resume').waitFor({timeout: WAIT_MS});
    assert.equal(await helper.locator('.agent-folder-path').inputValue(), '/a/path/half/typed');
    assert.equal(await helper.locator('.agent-message-text').inputValue(), 'a message half typed');
    assert.equal(await helper.locator('.agent-folder').isVisible(), true);
    await helper.locator('.agent-resume').click();
    await helper.locator('.agent-pause').waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test('/rename and /new are followed by the page', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/rename   Notes   work');
    await page.locator('#session-title', {hasText: 'Notes work'}).waitFor({timeout: WAIT_MS});

    const before = (await run.program.call('hello')).summary.session.id;
    await sendMessage(page, '/new');
    const report = page.locator('#transcript .report', {hasText: /new session \S{8}/}).last();
    await report.waitFor({timeout: WAIT_MS});
    const after = (await run.program.call('hello')).summary.session.id;
    assert.notEqual(after, before);
    assert.match(await report.textContent(), new RegExp(`new session ${after.slice(0, 8)}`));
    assert.deepEqual(run.browser.problems, []);
  });

  // Last: the pages opened from here on get their events late.
  test('the report of /new stays when the move to the new chat reaches the page after the answer', async () => {
    await delayEvents(run.browser, 'summary', 2000);
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/new');
    const report = page.locator('#transcript .report', {hasText: /new session \S{8}/}).last();
    await report.waitFor({timeout: WAIT_MS});
    const after = (await run.program.call('hello')).summary.session.id;
    await page.waitForFunction(() => globalThis.qivLateEvents > 0, null, {timeout: WAIT_MS});
    await page.locator(`#chat-list li.current[data-session="${after}"]`).waitFor({timeout: WAIT_MS});
    assert.equal(await report.count(), 1, 'the report is still in the new chat');
    assert.match(await report.textContent(), new RegExp(`new session ${after.slice(0, 8)}`));
    assert.deepEqual(run.browser.problems, []);
  });
});
