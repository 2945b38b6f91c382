// No refusal reads as success: a cancel of a task that has ended, a model
// the program cannot switch to or that ignores the name, /exit in a page and
// an automation saved before it validates each get a sentence that says
// what did or did not happen.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {
  DELEGATION,
  WAIT_MS,
  chooseAuto,
  currentRef,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  temporaryFolder,
  writeScript,
} from './support.js';

// Waits until `probe` answers something, or fails naming `what`.
async function until(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const got = await probe();
    if (got) return got;
    assert.ok(Date.now() < deadline, `waited for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('refusals in words', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('/task cancel of a finished task says it had ended, and the task stays done', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');
    const ref = await currentRef(run.program, 'project');
    const done = await until('the helper task to be done', async () => {
      const graph = await run.program.call('resource', {ref, operation: {kind: 'graph', input: null}});
      return graph.tasks.find((one) => one.objective === DELEGATION.objective && one.state === 'done');
    });
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    // The task as the person names it in the chat.
    const id = done.id.replace(/^task:/, '');
    await sendMessage(page, `/task cancel ${id}`);
    const said = `${id} has already ended (done); nothing was cancelled`;
    await page.locator('#chat', {hasText: said}).waitFor({timeout: WAIT_MS}).catch(async () => {
      throw new Error(`the chat shows: ${await page.locator('#chat').textContent()}`);
    });
    assert.equal(await page.locator(`text=cancelled ${id}`).count(), 0);
    const graph = await run.program.call('resource', {ref, operation: {kind: 'graph', input: null}});
    assert.equal(graph.tasks.find((one) => one.id === done.id).state, 'done');
  });

  test('/model refuses a provider it does not serve and says when a name changes nothing', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/model bogus x');
    await page.locator('.tone-error', {hasText: 'Could not switch model:'}).last().waitFor({timeout: WAIT_MS});
    assert.match(await page.locator('.tone-error', {hasText: 'Could not switch model:'}).last().textContent(), /unknown provider/);
    await sendMessage(page, '/model nosuchmodel');
    await page.locator('.tone-warning', {hasText: 'mock has no model `nosuchmodel` and answers as `mock-script`'})
      .waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('text=/^now using mock mock-script$/').count(), 0);
  });

  test('/exit in the page says what leaving means here', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/exit');
    await page.locator('#transcript .command-note', {hasText: 'This chat is saved: choose another on the left, or close this tab to leave.'})
      .waitFor({timeout: WAIT_MS});
  });

  test('an automation saved before it validates is said to be unfinished', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    // Named, with nothing for the agent to do: a draft the host keeps but
    // cannot run. (A time of day that is none is refused before saving.)
    await view.locator('.automation-name').fill('Late list');
    await view.locator('.automation-validate').click();
    await messages.locator('.tone-error').first().waitFor({timeout: WAIT_MS});
    const refused = await messages.locator('.tone-error').allTextContents();

    await view.locator('.automation-save').click();
    const unfinished = messages.locator('.tone-warning', {hasText: 'Saved Late list, revision 1, unfinished: it cannot run until it validates.'});
    await unfinished.waitFor({timeout: WAIT_MS});
    const said = await messages.locator('.tone-warning').allTextContents();
    for (const line of refused) assert.ok(said.includes(line), `${line} is said again: ${said}`);
    assert.equal(await messages.locator('.tone-success').count(), 0);

    // An empty new draft: no name to show, and what it lacks.
    await view.locator('.automation-new').click();
    await view.locator('.automation-save').click();
    await messages.locator('.tone-warning', {hasText: 'Saved the automation without a name, revision 1, unfinished'})
      .waitFor({timeout: WAIT_MS});
    assert.ok((await messages.locator('.tone-warning').count()) > 1, 'what it lacks is listed');
    assert.equal(await messages.locator('p', {hasText: 'Saved , revision'}).count(), 0);
  });
});
