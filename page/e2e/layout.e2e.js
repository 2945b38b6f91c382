// The workspace's layout: the top bar keeps one line and its height when
// the chat gets a title, and a window 820 px wide keeps the conversation at
// least 480 px wide, the side panel folded away; at 400 px the top bar opens
// that panel and counts what waits there.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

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

  test('at 400 px the top bar shows what waits and opens the side panel, and the message box keeps the width', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.setViewportSize({width: 400, height: 700});
    const input = await box(page, '#input');
    assert.ok(input.width >= 300, `the message box is ${input.width} px wide`);
    assert.equal(await page.locator('#side-panel').isVisible(), false);
    // A task that fails on a budget its first answer breaks waits for the person.
    await projectCall(run.program, 'create_agent', {request_id: 'narrow-1', spec: {name: 'helper', role: 'counts words'}});
    await projectCall(run.program, 'submit_task', {agent: 'helper', task: {objective: 'Count the words', budget: {max_tokens: 1}}});
    await page.locator('#side-count', {hasText: '1'}).waitFor({timeout: WAIT_MS});
    await page.click('#side-open');
    const item = page.locator('#attention .attention-item[data-kind="failed"]');
    await item.waitFor({state: 'visible', timeout: WAIT_MS});
    const panel = await box(page, '#side-panel');
    assert.ok(panel.x >= 0 && panel.x + panel.width <= 400, `the panel is in view: ${JSON.stringify(panel)}`);
    for (const heading of ['Board', 'Schedules', 'Every agent', 'Artifacts']) {
      assert.ok(await page.locator('#side-panel h2', {hasText: heading}).isVisible(), `${heading} is in the open panel`);
    }
    await page.click('#side-close');
    await page.locator('#side-panel').waitFor({state: 'hidden', timeout: WAIT_MS});
    assert.equal(await page.getAttribute('#side-open', 'aria-expanded'), 'false');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a project renamed to a long name is named at once in the picker, cut with its whole text on hover, and the bar keeps every control in view', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // Within the longest name a project may have, 80 characters.
    const long = Array.from({length: 7}, (_, i) => `Quarterly${i}`).join(' ');
    await page.click('details.rename > summary');
    await page.fill('.rename-project-name', long);
    await page.click('form.rename-project button[type="submit"]');
    await page.locator('.rename-status', {hasText: `Project renamed to “${long}”.`}).waitFor({timeout: WAIT_MS});
    await page.waitForFunction(
      (name) => document.getElementById('project-picker').selectedOptions[0]?.textContent === name,
      long,
      {timeout: WAIT_MS},
    );
    assert.equal(await page.getAttribute('#project-picker', 'title'), long);
    const bar = await box(page, '.topbar');
    for (const control of ['#project-picker', '#project-form button', '#model-picker', '#model-form button', '#models-open', '#plugins-open']) {
      const at = await box(page, control);
      assert.ok(at && at.x >= bar.x && at.x + at.width <= bar.x + bar.width, `${control} is in view: ${JSON.stringify(at)}`);
    }

    await page.fill('.rename-chat-name', 'Quarter plans');
    await page.click('form.rename-chat button[type="submit"]');
    await page.locator('.rename-status', {hasText: 'Chat renamed to “Quarter plans”.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}
