// The program's browser started for root: Debian's Chromium will not run as
// root with its sandbox on, and the program keeps it on, so the Browser view
// and an agent's browser tool both say why and what to do; the view says it
// once and starts the browser again only when the person asks.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, browserAsks, chooseAuto, openBrowser, openWorkspace, sendMessage, startProgram, temporaryFolder, writeScript} from './support.js';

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

  // Each ask of the view starts the browser when none runs: one ask, one
  // sentence, until the person asks again.
  test('the Browser view asks once, says why once, and asks again when the person does', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const asked = browserAsks(page);
    // Every time the status line is written, whatever it says.
    await page.evaluate(() => {
      globalThis.statusWrites = 0;
      const line = document.querySelector('.browser-status');
      new MutationObserver((changes) => (globalThis.statusWrites += changes.length)).observe(line, {childList: true, characterData: true, subtree: true});
    });
    await page.click('.view-link[data-view="browser"]');
    const status = page.locator('.browser-status', {hasText: ADVICE});
    await status.waitFor({timeout: WAIT_MS});
    // Four times the half second the view asks for frames in.
    await page.waitForTimeout(2000);
    assert.equal(asked.length, 1, `asked: ${asked.join(', ')}`);
    assert.equal(await page.evaluate(() => globalThis.statusWrites), 1);
    assert.match(await status.textContent(), /does not start for the root user while its sandbox is on/);

    // Leaving the view and coming back asks nothing more; Try again does, once.
    await page.click('.view-link[data-view="chat"]');
    await page.click('.view-link[data-view="browser"]');
    await page.waitForTimeout(1000);
    assert.equal(asked.length, 1, `asked: ${asked.join(', ')}`);
    await page.click('.browser-again');
    await page.waitForFunction(() => globalThis.statusWrites >= 3, null, {timeout: WAIT_MS});
    await status.waitFor({timeout: WAIT_MS});
    await page.waitForTimeout(2000);
    assert.equal(asked.length, 2, `asked: ${asked.join(', ')}`);
    assert.equal(await page.locator('.browser-again').isVisible(), true);
    assert.deepEqual(run.browser.problems, []);
    await page.close();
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
