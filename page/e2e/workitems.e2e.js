// Work items from the page: one admitted for a conversation in Manual has
// its question answered from the item's view, its result shown there, and
// is archived; one started from the view runs to its result.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, compareWithReference, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'workitems.png');
const SCRIPT = [
  {content: 'Writing the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: 'one\n'}}]},
  {content: 'Saved notes.md in the project folder.\n\nAsk me to change anything else.'},
  {content: 'The list has three things in it.\n\nAsk me for more.'},
];

describe('work items', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a work item is started, answered from its view and archived', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="work"]');
    const view = page.locator('#view-work');
    await view.locator('.work-status', {hasText: 'No work items yet'}).waitFor({timeout: WAIT_MS});

    // Admitted for a conversation that asks before it changes anything.
    const receipt = await projectCall(run.program, 'work_admit', {
      target: {kind: 'general'},
      task: {objective: 'Write the notes'},
      request_id: 'r1',
    });
    const {execution_mode_revision: revision} = await run.program.call('open_session', {id: receipt.conversation});
    await run.program.call('execution_mode', {mode: 'manual', revision});
    await projectCall(run.program, 'work_execute', {receipt: receipt.id});
    const item = view.locator('.work-item', {hasText: 'Write the notes'});
    await item.waitFor({timeout: WAIT_MS});
    await item.locator('button').click();
    const question = view.locator('.work-question');
    await question.waitFor({timeout: WAIT_MS});
    assert.match(await question.textContent(), /notes\.md/);
    await question.locator('button', {hasText: 'Allow once'}).click();

    await view.locator('.work-summary', {hasText: 'Saved notes.md'}).waitFor({timeout: WAIT_MS});
    assert.equal(await question.count(), 0, 'the answered question is gone');
    assert.match(await view.locator('.work-item-state').textContent(), /Completed/);
    assert.match(await view.locator('.work-outputs').textContent(), /notes\.md/);
    const folder = await run.program.projectFolder();
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'one\n');
    compareWithReference(
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list')]}),
      reference,
    );

    await view.locator('.work-archive').click();
    await view.locator('.work-status', {hasText: 'No work items yet'}).waitFor({timeout: WAIT_MS});
    const archived = await projectCall(run.program, 'work_list', {archived: true});
    assert.equal(archived.items.length, 1);

    // Started from the view itself.
    await view.locator('.work-objective').fill('Make a list');
    await view.locator('.work-new button').click();
    await view.locator('.work-item', {hasText: 'Make a list'}).waitFor({timeout: WAIT_MS});
    await view.locator('.work-summary', {hasText: 'three things'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}
