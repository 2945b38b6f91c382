// The workspace's layout: the top bar keeps one line and its height when
// the chat gets a title, and a window 820 px wide keeps the conversation at
// least 480 px wide, the side panel folded away.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SCRIPT = [{content: 'Here is the answer.\n\nAsk me for more.'}];
const box = (page, selector) => page.locator(selector).boundingBox();

describe('the layout', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('the top bar does not wrap or move when the chat gets a long title', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const before = await box(page, '.topbar');
    const models = await box(page, '#models-open');
    await sendMessage(page, 'A message long enough to give this chat a title that would push the top bar onto two lines');
    await page.locator('.turn[data-finished="true"]').waitFor({timeout: WAIT_MS});
    await page.locator('#session-title:not(:empty)').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await box(page, '.topbar'), before);
    assert.deepEqual(await box(page, '#models-open'), models, 'the buttons keep their place');
    assert.ok(models.y < before.y + before.height && models.x + models.width <= 1280, 'the last button is on the one line, in view');
  });

  test('at 820 px the chat keeps 480 px and the side panel folds away', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.setViewportSize({width: 820, height: 700});
    const chat = await box(page, '#chat');
    assert.ok(chat.width >= 480, `the chat is ${chat.width} px wide`);
    assert.equal(await page.locator('#side-panel').isVisible(), false);
    assert.deepEqual(run.browser.problems, []);
  });
});
