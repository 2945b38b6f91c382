// The program's browser started for root: Debian's Chromium will not run as
// root with its sandbox on, and the program keeps it on, so the Browser view
// and an agent's browser tool both say why and what to do.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, openBrowser, openWorkspace, sendMessage, startProgram, temporaryFolder, writeScript} from './support.js';

const ROOT = process.getuid?.() === 0;
const ADVICE = 'Run qiv-desktop as an ordinary user to use the browser';

describe('the browser as root', {skip: !ROOT && 'only root meets it'}, () => {
  const run = {};
  before(async () => {
    run.program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I will look it up.', tool_calls: [{name: 'browser.open', arguments: {url: 'https://1.1.1.1/'}}]},
        {content: 'The browser would not start.'},
      ]),
      delayMs: 5,
      env: {QIV_BROWSER_BIN: '/usr/bin/chromium'},
    });
    await chooseAuto(run.program);
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('the Browser view says why the browser does not start', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('.view-link[data-view="browser"]');
    const status = page.locator('.browser-status', {hasText: ADVICE});
    await status.waitFor({timeout: WAIT_MS});
    assert.match(await status.textContent(), /does not start for the root user while its sandbox is on/);
  });

  test("an agent's browser tool answers the same", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Open 1.1.1.1');
    // A public address by number: nothing to resolve before the browser starts.
    const line = page.locator('.turn .activity-line', {hasText: ADVICE});
    await line.waitFor({timeout: WAIT_MS});
    assert.match(await line.textContent(), /does not start for the root user while its sandbox is on/);
  });
});
