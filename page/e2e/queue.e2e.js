// Messages queued with Ctrl+Enter while a turn runs: listed above the
// message box, still there after a reload, removable one by one, and the
// ones left are sent once the turn has ended.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const words = (n) => Array.from({length: n}, (_, i) => `word${i}`).join(' ');

describe('the message queue', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: words(120)}, {content: 'Second answer.'}]),
    delayMs: 40,
  });

  test('a queued message survives a reload, can be removed, and the rest goes out after the turn', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Count for me');
    await page.waitForSelector('.turn.running', {timeout: WAIT_MS});
    for (const text of ['Then say hello', 'Then say goodbye']) {
      await page.fill('#input', text);
      await page.press('#input', 'Control+Enter');
    }
    const queued = page.locator('#queued .queued-text');
    assert.deepEqual(await queued.allTextContents(), ['Then say hello', 'Then say goodbye']);

    await page.reload();
    await page.waitForSelector('.turn.running', {timeout: WAIT_MS});
    await queued.first().waitFor({timeout: WAIT_MS});
    assert.deepEqual(await queued.allTextContents(), ['Then say hello', 'Then say goodbye']);

    await page.locator('#queued li', {hasText: 'Then say goodbye'}).locator('button', {hasText: 'Remove'}).click();
    assert.deepEqual(await queued.allTextContents(), ['Then say hello']);

    // The turn ends; the message left is the next turn's, and the list empties.
    const next = page.locator('.turn .from-person', {hasText: 'Then say hello'});
    await next.waitFor({timeout: WAIT_MS});
    await page.locator('.turn .from-agent', {hasText: 'Second answer.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await queued.count(), 0);
    assert.equal(await page.locator('#queued').isVisible(), false);
    await page.reload();
    await page.locator('.turn .from-agent', {hasText: 'Second answer.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await queued.count(), 0, 'a sent message is not queued again');
    assert.equal(await page.locator('.turn .from-person', {hasText: 'Then say goodbye'}).count(), 0);
    assert.deepEqual(run.browser.problems, []);
  });
});
