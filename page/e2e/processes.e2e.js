// A project process the agent starts, seen and stopped by the person: the
// mock model asks to run a web server, the person allows it, /processes shows
// it ready at its address, and a click on its row stops it.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SERVER = '/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1';

describe('a project process', () => {
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I will serve the folder.', tool_calls: [{name: 'process.start', arguments: {command: SERVER, wait: 20}}]},
        {content: 'The folder is served.'},
      ]),
    delayMs: 5,
  });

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
