// A lasting grant from the page: "Always in this project" on an approval
// is listed in the Grants view, lets the next such call go without asking,
// and once removed there, the next write asks again.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  WAIT_MS,
  compareWithReference,
  currentRef,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  temporaryFolder,
  writeScript,
} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'grants.png');
const write = (text) => ({content: 'Writing the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text}}]});
const saved = {content: 'Saved notes.md in the project folder.\n\nAsk me to change anything else.'};
const SCRIPT = [write('one\n'), saved, write('two\n'), saved, write('three\n'), saved];

describe('lasting grants', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a grant made by "Always in this project" is listed, removed, and the next write asks again', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.selectOption('#mode', 'manual');
    await page.waitForSelector('body[data-mode="manual"]');
    const card = page.locator('.approval-card');
    const finished = page.locator('.turn[data-finished="true"]');

    await page.click('a.view-link[data-view="grants"]');
    const view = page.locator('#view-grants');
    await view.locator('.grants-status', {hasText: 'No lasting grants'}).waitFor({timeout: WAIT_MS});

    await page.click('a.view-link[data-view="chat"]');
    await sendMessage(page, 'Write the notes.');
    await card.waitFor({timeout: WAIT_MS});
    await card.locator('button', {hasText: 'Always in this project'}).click();
    await finished.nth(0).waitFor({timeout: WAIT_MS});

    // The grant lets the next write go without a card.
    await sendMessage(page, 'Write them again.');
    await finished.nth(1).waitFor({timeout: WAIT_MS});
    assert.equal(await card.count(), 0);

    await page.click('a.view-link[data-view="grants"]');
    const grant = view.locator('.grant');
    await grant.waitFor({timeout: WAIT_MS});
    assert.equal(await grant.count(), 1);
    assert.match(await grant.locator('.grant-action').textContent(), /files\.write/);
    compareWithReference(
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list'), view.locator('.grant-when')]}),
      reference,
    );
    await grant.locator('.grant-remove').click();
    await view.locator('.grants-status', {hasText: 'No lasting grants'}).waitFor({timeout: WAIT_MS});
    const ref = await currentRef(run.program, 'project');
    assert.deepEqual(await run.program.call('resource', {ref, operation: {kind: 'grants', input: null}}), []);

    // Without the grant the next write asks again.
    await page.click('a.view-link[data-view="chat"]');
    await sendMessage(page, 'And once more.');
    await card.waitFor({timeout: WAIT_MS});
    assert.match(await card.locator('.approval-line').textContent(), /notes\.md/);
    await card.locator('button', {hasText: 'Allow once'}).click();
    await finished.nth(2).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});
