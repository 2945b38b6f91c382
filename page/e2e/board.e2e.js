// The board in the side panel: an item added there sits in To do, moves to
// Done from its own button, and is removed; an item is given to an agent,
// its board renamed and deleted; the host keeps what the panel shows.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, noteEventArrivals, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

describe('side board', () => {
  // The given item's task asks the mock; two lines, so it is not asked again.
  const script = [{content: 'Fine.'}, {content: 'The printer is called.\nIt comes on Monday.'}];
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), script), delayMs: 5});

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
    // Its history, newest first: the move, then the adding, each with who and when.
    const history = done.locator('.board-history');
    await history.locator('summary', {hasText: 'History · 2'}).click();
    const steps = await history.locator('li').allTextContents();
    assert.equal(steps.length, 2);
    assert.match(steps[0], /moved it to .* · just now$/);
    assert.match(steps[1], /added it · just now$/);
    const view = await projectCall(run.program, 'board', null);
    assert.equal(view.items.length, 1);
    assert.equal(view.items[0].state, 'done');

    await done.locator('.board-remove').click();
    await done.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.deepEqual((await projectCall(run.program, 'board', null)).items, []);
    assert.deepEqual(run.browser.problems, []);
  });

  test('an item is given to an agent, and its board renamed and deleted', async () => {
    await projectCall(run.program, 'create_agent', {request_id: 'helper-1', spec: {name: 'helper', role: 'runs errands'}});
    await noteEventArrivals(run.browser);
    const page = await openWorkspace(run.browser, run.program.address);
    const board = page.locator('#board');
    await board.locator('.board-new-title').waitFor({timeout: WAIT_MS});
    await board.locator('.board-new-title').fill('Call the printer');
    await board.locator('.board-new button').click();
    const item = board.locator('.board-item', {hasText: 'Call the printer'});
    await item.waitFor({timeout: WAIT_MS});

    await item.locator('.board-agent').selectOption('helper');
    await item.locator('.board-give').click();
    const givenTask = (view) => view.tasks[view.items.find((one) => one.title === 'Call the printer')?.tasks?.[0]];
    const view = await eventually(() => projectCall(run.program, 'board', null), (seen) => givenTask(seen)?.state === 'done');
    const task = givenTask(view);
    assert.ok(task, `the item names the task it was given: ${JSON.stringify(view)}`);
    assert.equal(task.owner, 'helper');
    assert.equal(task.state, 'done', `the given task ends: ${JSON.stringify(task)}`);

    const section = board.locator('.board', {has: page.locator('.board-item', {hasText: 'Call the printer'})});
    const id = await section.getAttribute('data-board');
    await section.locator('.board-goal').fill('Office errands');
    // A change arriving while the person types redraws the board: the typed
    // goal stays in its field.
    await projectCall(run.program, 'board_add', {title: 'Order paper'});
    await board.locator('.board-item', {hasText: 'Order paper'}).waitFor({timeout: WAIT_MS});
    assert.equal(await section.locator('.board-goal').inputValue(), 'Office errands');
    // So does a selection in it: what is typed after the redraw replaces the
    // selected goal rather than joining it.
    await page.evaluate((board) => {
      const goal = document.querySelector(`#board .board[data-board="${board}"] .board-goal`);
      goal.focus();
      goal.select();
    }, id);
    await projectCall(run.program, 'board_add', {title: 'Order ink'});
    await board.locator('.board-item', {hasText: 'Order ink'}).waitFor({timeout: WAIT_MS});
    await page.keyboard.type('Office errands');
    assert.equal(await section.locator('.board-goal').inputValue(), 'Office errands');
    await section.locator('.board-rename').click();
    const renamed = await eventually(
      () => projectCall(run.program, 'board', null),
      (seen) => seen.boards.find((one) => one.id === id)?.goal === 'Office errands',
    );
    assert.equal(renamed.boards.find((one) => one.id === id)?.goal, 'Office errands');
    assert.equal(await page.locator(`#board .board[data-board="${id}"] .board-goal`).inputValue(), 'Office errands');

    // A change that arrives while Delete is held down redraws the board only
    // after its release, so the click is not lost to the redraw.
    const arrived = await page.evaluate(() => globalThis.qivEventArrivals.length);
    await section.locator('.board-delete').hover();
    await page.mouse.down();
    await projectCall(run.program, 'board_add', {title: 'Order toner'});
    await page.waitForFunction((before) => globalThis.qivEventArrivals.length > before, arrived, {timeout: WAIT_MS});
    // The page's read of the board after the event is its own and shows
    // nothing while it is held back: give it the time a read takes here.
    await new Promise((resolve) => setTimeout(resolve, 500));
    await page.mouse.up();
    await page.locator(`#board .board[data-board="${id}"]`).waitFor({state: 'detached', timeout: WAIT_MS});
    const after = await projectCall(run.program, 'board', null);
    assert.equal(after.boards.find((one) => one.id === id), undefined);
    assert.equal(after.items.find((one) => one.board === id), undefined);
    assert.deepEqual(run.browser.problems, []);
  });
});

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}

// The host's answer once `ok` holds of it, or the last one read when it never
// does in time.
async function eventually(read, ok) {
  const deadline = Date.now() + WAIT_MS;
  let value = await read();
  while (!ok(value) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    value = await read();
  }
  return value;
}
