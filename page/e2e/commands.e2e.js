// The chat commands that show the session, in Chromium against the real
// program and the mock model: /help draws its table and a chosen row fills
// the message box, /status shows its fields before and after a turn, and
// /clear empties the view while the conversation goes on.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const lastReport = (page) => page.locator('#transcript .live .report').last();

// The label and value pairs of the last report's fields.
async function reportFields(page) {
  const report = lastReport(page);
  await report.locator('.block-fields').first().waitFor({timeout: WAIT_MS});
  const labels = await report.locator('.block-fields dt').allTextContents();
  const values = await report.locator('.block-fields dd').allTextContents();
  return Object.fromEntries(labels.map((label, i) => [label, values[i]]));
}

describe('the session commands', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello from the mock.'}]),
    delayMs: 5,
  });

  test('help lists the commands, status shows the session, clear keeps the conversation', async () => {
    const page = await openWorkspace(run.browser, run.program.address);

    await sendMessage(page, '/help');
    const statusRow = lastReport(page).locator('.block-table tr.runs-command', {hasText: '/status'});
    await statusRow.waitFor({timeout: WAIT_MS});
    assert.equal(await lastReport(page).locator('.block-heading').first().textContent(), 'Session');
    const cells = await statusRow.locator('td').allTextContents();
    assert.deepEqual(cells, ['/status', 'Agent, model, session and context at a glance']);
    await statusRow.click();
    assert.equal(await page.inputValue('#input'), '/status ');

    await page.press('#input', 'Enter');
    await page.locator('#transcript .live .report dt', {hasText: 'allowed'}).waitFor({timeout: WAIT_MS});
    const before = await reportFields(page);
    assert.deepEqual(Object.keys(before), ['model', 'project', 'session', 'context', 'allowed', 'detail']);
    assert.match(before.context, / \(next request\)$/);
    assert.equal(before.allowed, 'nothing pre-approved');
    assert.match(before.session, /^\S{8} · 0 turns$/);

    await sendMessage(page, 'Say hello');
    await page.locator('#transcript .live .turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await sendMessage(page, '/clear');
    await page.waitForFunction(() => !document.querySelector('#transcript .live .turn, #transcript .live .report'), null, {
      timeout: WAIT_MS,
    });

    await sendMessage(page, '/status');
    await page.locator('#transcript .live .report dt', {hasText: 'allowed'}).waitFor({timeout: WAIT_MS});
    const after = await reportFields(page);
    assert.match(after.session, / · 1 turns$/);
    assert.deepEqual(run.browser.problems, []);
  });
});
