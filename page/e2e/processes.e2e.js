// A project process the agent starts, seen and stopped by the person: the
// mock model asks to run a web server, the person allows it, /processes shows
// it ready at its address, and a click on its row stops it.
// In the Processes view, opened before the agent starts it, the server
// appears without a reload, its output grows as it serves a request, Stop
// ends it, and the ended process says so and keeps its output.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SERVER = '/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1';

// The mock model asks to serve the folder, then says it did.
const serving = () =>
  programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I will serve the folder.', tool_calls: [{name: 'process.start', arguments: {command: SERVER, wait: 20}}]},
        {content: 'The folder is served.'},
      ]),
    delayMs: 5,
  });

describe('a project process', () => {
  const run = serving();

  test('runs once allowed, shows ready in /processes and stops from its row', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.selectOption('#mode', 'manual');
    await page.waitForSelector('body[data-mode="manual"]');
    await sendMessage(page, 'Serve this folder');

    const card = page.locator('.approval-card');
    await card.waitFor({timeout: WAIT_MS});
    assert.match(await card.textContent(), /http\.server/);
    await card.locator('button[data-decision="allow_once"]').click();
    await card.waitFor({state: 'detached', timeout: WAIT_MS});
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});

    await sendMessage(page, '/processes');
    const row = page.locator('.block-table tr.runs-command', {hasText: 'p1'}).last();
    await row.waitFor({timeout: WAIT_MS});
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], 'p1');
    assert.equal(cells[1], SERVER);
    assert.match(cells[2], /^ready http:\/\/localhost:\d+\/$/);

    await row.click();
    await page.locator('.block-text', {hasText: 'Stopped p1'}).last().waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('the Processes view', () => {
  const run = serving();

  test('shows a started process live, its growing output, and Stop, after which it says it was stopped', async () => {
    await chooseAuto(run.program);
    const {summary} = await run.program.call('hello');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#view-bar a[data-view="processes"]');
    await page.locator('#view-processes .process-empty', {hasText: 'No processes'}).waitFor({timeout: WAIT_MS});

    // Sent past the page, so that only the host's events can tell the view.
    await run.program.call('send', {
      text: 'Serve this folder',
      execution_mode: summary.execution_mode,
      execution_mode_revision: summary.execution_mode_revision,
    });
    const row = page.locator('#view-processes .process[data-state="ready"]');
    await row.waitFor({timeout: WAIT_MS});
    assert.equal(await row.locator('.process-command').textContent(), SERVER);
    const state = await row.locator('.process-state').textContent();
    const url = state.match(/^ready (http:\/\/localhost:\d+\/)$/)?.[1];
    assert.ok(url, `a ready state with its address, not "${state}"`);

    await row.locator('.process-show').click();
    const output = page.locator('#view-processes .process-output');
    await page.waitForFunction(() => document.querySelector('#view-processes .process-output')?.textContent.includes('Serving HTTP'), null, {timeout: WAIT_MS});
    const response = await fetch(`${url}asked-by-the-test`);
    await response.arrayBuffer();
    await page.waitForFunction(
      () => document.querySelector('#view-processes .process-output')?.textContent.includes('asked-by-the-test'),
      null,
      {timeout: WAIT_MS},
    );

    await row.locator('.process-stop').click();
    const stopped = page.locator('#view-processes .process[data-state="stopped"]');
    await stopped.waitFor({timeout: WAIT_MS});
    assert.equal(await stopped.locator('.process-stop').count(), 0, 'an ended process has no Stop');
    await page.locator('#view-processes .process-ended', {hasText: 'was stopped; its output stays here.'}).waitFor({timeout: WAIT_MS});
    assert.match(await output.textContent(), /asked-by-the-test/);
    // The stop's own answer can come after the event that marks the row stopped.
    const status = page.locator('#view-processes .process-status');
    await page.locator('#view-processes .process-status', {hasText: /^Stopped/}).waitFor({timeout: WAIT_MS});
    assert.match(await status.textContent(), /^Stopped p\d+\.$/);
    assert.deepEqual(run.browser.problems, []);
  });
});
