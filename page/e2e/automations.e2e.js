// An automation from the Automations view: its draft validated with the
// host's messages, previewed, saved (and listed) and run, each answer or
// refusal shown as the host words it, and a run's steps with their state.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, compareWithReference, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';
import {draftOf} from '../js/automations.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'automations.png');
const SCRIPT = [{content: 'The list has three things in it.\n\nAsk me for more.'}];

// What the host answers the call, or the error it words.
async function hostSays(program, kind, input) {
  try {
    return {answer: await program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}})};
  } catch (error) {
    return {error: error.message};
  }
}

describe('automations', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a draft is validated, previewed, saved and run from the view', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    assert.match(await view.locator('.automation-empty').textContent(), /No automations saved yet/);

    // A draft without a name: the host's own words say why it cannot be saved.
    await view.locator('.automation-prompt').fill('Make a list');
    await view.locator('.automation-validate').click();
    const unnamed = await hostSays(run.program, 'automation_validate', {draft: draftOf({name: '', prompt: 'Make a list'})});
    assert.equal(unnamed.answer.can_save, false);
    await messages.locator('.tone-error', {hasText: unnamed.answer.issues[0].message}).waitFor({timeout: WAIT_MS});

    await view.locator('.automation-name').fill('Daily list');
    await view.locator('.automation-validate').click();
    await messages.locator('.tone-success', {hasText: 'It can be saved.'}).waitFor({timeout: WAIT_MS});

    const draft = draftOf({name: 'Daily list', prompt: 'Make a list'});
    await view.locator('.automation-preview').click();
    const previewed = await hostSays(run.program, 'automation_preview', {draft});
    await messages.locator('p', {hasText: previewed.error ?? JSON.stringify(previewed.answer)}).waitFor({timeout: WAIT_MS});

    await view.locator('.automation-save').click();
    await messages.locator('.tone-success', {hasText: 'Saved Daily list, revision 1.'}).waitFor({timeout: WAIT_MS});
    const listed = view.locator('.automation-list li', {hasText: 'Daily list'});
    await listed.waitFor({timeout: WAIT_MS});
    assert.match(await listed.textContent(), /revision 1/);
    const automation = await listed.getAttribute('data-automation');

    // The run: its steps with their state, or the host's refusal as it words
    // it, the same as for a twin of the automation the test runs itself.
    await view.locator('.automation-run-start').click();
    const twin = await hostSays(run.program, 'automation_save', {draft, request: 'twin'});
    assert.notEqual(twin.answer.automation, automation);
    const started = await hostSays(run.program, 'automation_run', {automation: twin.answer.automation, expected: 1, request: 'twin-run', inputs: {}});
    if (started.error) {
      await messages.locator('.tone-error', {hasText: started.error}).waitFor({timeout: WAIT_MS});
      // Run again: the start kept pending is taken up, not refused as another.
      await view.locator('.automation-run-start').click();
      await messages.locator('.tone-muted', {hasText: 'Starting the run'}).waitFor({state: 'detached', timeout: WAIT_MS});
      assert.equal(await messages.locator('.tone-error').textContent(), started.error);
    } else {
      await view.locator('.automation-steps li').first().waitFor({timeout: WAIT_MS});
      assert.equal(await view.locator('.automation-steps li').count(), started.answer.steps.length);
    }
    // The list is the host's: it is there again after a reload.
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await page.click('a.view-link[data-view="automations"]');
    await view.locator(`.automation-list li[data-automation="${automation}"] button`).click();
    assert.equal(await view.locator('.automation-prompt').inputValue(), 'Make a list');
    await view.locator('.automation-history').locator('h4', {hasText: 'Runs'}).waitFor({timeout: WAIT_MS});
    compareWithReference(
      // The waiting list's order among items of one moment is not fixed.
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list'), page.locator('#attention')]}),
      reference,
    );
    assert.deepEqual(run.browser.problems, []);
  });
});
