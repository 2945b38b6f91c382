// The board in the side panel: an item added there sits in To do, moves to
// Done from its own button, and is removed; the host keeps what the panel
// shows.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

describe('side board', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Fine.'}]), delayMs: 5});

  test('an item is added, moved to done and removed from the side panel', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const board = page.locator('#board');
    await page.locator('#board-status', {hasText: 'No board items yet.'}).waitFor({timeout: WAIT_MS});

    await board.locator('.board-new-title').fill('Write the plan');
    await board.locator('.board-new button').click();
    const todo = board.locator('.column-todo .board-item', {hasText: 'Write the plan'});
    await todo.waitFor({timeout: WAIT_MS});

    await todo.locator('.board-done').click();
    const done = board.locator('.column-done .board-item', {hasText: 'Write the plan'});
    await done.waitFor({timeout: WAIT_MS});
    assert.equal(await done.locator('.board-done').count(), 0, 'a done item offers no Done');
    const view = await projectCall(run.program, 'board', null);
    assert.equal(view.items.length, 1);
    assert.equal(view.items[0].state, 'done');

    await done.locator('.board-remove').click();
    await done.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.deepEqual((await projectCall(run.program, 'board', null)).items, []);
    assert.deepEqual(run.browser.problems, []);
  });
});

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}
