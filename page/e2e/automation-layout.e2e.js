// An automation's steps drawn in the places stored for them: a step with a
// place is a box there, one without waits in the row below, and a box the
// person drags is saved at its new place, unless the canvas changed
// meanwhile.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';
import {draftOf} from '../js/automations.js';

async function hostCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}

describe("an automation's steps in their places", () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Done.'}]), delayMs: 5});

  test('draws each placed step at its place and an unplaced one below them', async () => {
    const saved = await hostCall(run.program, 'automation_save', {
      draft: draftOf({name: 'Placed list', prompt: 'Make a list', approval: 'Go ahead?'}),
      request: 'placed',
    });
    const automation = saved.automation ?? saved.id ?? saved.entry?.automation;
    assert.ok(automation, `the save names its automation: ${JSON.stringify(saved)}`);
    const stored = await hostCall(run.program, 'automation_layout', {
      automation,
      expected: 0,
      layout: {version: 0, positions: {approve: {x: 300, y: 120}}},
    });
    assert.deepEqual(stored.positions, {approve: {x: 300, y: 120}});

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    await page.locator(`#view-automations li[data-automation="${automation}"] .automation-open`).click();
    const approve = page.locator('#view-automations .automation-place[data-step="approve"]');
    await approve.waitFor({timeout: WAIT_MS});
    const work = page.locator('#view-automations .automation-place[data-step="work"]');
    assert.equal(await approve.getAttribute('data-placed'), 'true');
    assert.equal(await work.getAttribute('data-placed'), 'false');
    const [at, below] = [await approve.boundingBox(), await work.boundingBox()];
    assert.ok(below.y >= at.y + at.height, `the unplaced step is below the placed one: ${JSON.stringify({at, below})}`);
    assert.match(await approve.textContent(), /^approve · approval$/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a dragged step is saved at its new place and drawn there again; a canvas changed meanwhile is refused', async () => {
    const saved = await hostCall(run.program, 'automation_save', {
      draft: draftOf({name: 'Moved list', prompt: 'Make a list', approval: 'Go ahead?'}),
      request: 'moved',
    });
    const automation = saved.automation ?? saved.id ?? saved.entry?.automation;
    await hostCall(run.program, 'automation_layout', {automation, expected: 0, layout: {version: 0, positions: {approve: {x: 300, y: 120}}}});
    const layoutNow = async () => (await hostCall(run.program, 'automation_get', {automation})).layout;

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const open = page.locator(`#view-automations li[data-automation="${automation}"] .automation-open`);
    await open.click();
    const box = (step) => page.locator(`#view-automations .automation-place[data-step="${step}"]`);
    await box('work').waitFor({timeout: WAIT_MS});
    const drag = async (step, dx, dy) => {
      const at = await box(step).boundingBox();
      await page.mouse.move(at.x + 20, at.y + 20);
      await page.mouse.down();
      await page.mouse.move(at.x + 20 + dx / 2, at.y + 20 + dy / 2);
      await page.mouse.move(at.x + 20 + dx, at.y + 20 + dy);
      await page.mouse.up();
    };

    // The unplaced step, dragged 200 to the right and 40 up from its row,
    // gets a place; the placed one keeps its own.
    const before = await box('work').boundingBox();
    await drag('work', 200, -40);
    await page.waitForFunction(
      () => document.querySelector('#view-automations .automation-place[data-step="work"]')?.dataset.placed === 'true',
      null,
      {timeout: WAIT_MS},
    );
    const stored = await layoutNow();
    assert.equal(stored.version, 2);
    assert.deepEqual(stored.positions.approve, {x: 300, y: 120});
    // The row below the placed step stood at its height and a gap, 64 under it.
    assert.deepEqual(stored.positions.work, {x: 300 + 200, y: 120 + 64 - 40});
    assert.equal(await page.locator('#view-automations .automation-places-status').textContent(), '');
    const after = await box('work').boundingBox();
    assert.ok(Math.abs(after.x - before.x - 200) < 2, `the box stays where it was dropped: ${JSON.stringify({before, after})}`);

    // Opened again, the steps are where they were saved.
    await open.click();
    await page.waitForFunction(
      () => document.querySelector('#view-automations .automation-place[data-step="work"]')?.dataset.placed === 'true',
      null,
      {timeout: WAIT_MS},
    );

    // Moved from elsewhere meanwhile: this canvas is stale, its move refused in words, the box back in its place.
    await hostCall(run.program, 'automation_layout', {automation, expected: 2, layout: {version: 2, positions: stored.positions}});
    const still = await box('approve').boundingBox();
    await drag('approve', 0, 80);
    await page
      .locator('#view-automations .automation-places-status', {hasText: 'the canvas changed; reload before moving its steps'})
      .waitFor({timeout: WAIT_MS});
    assert.deepEqual(await box('approve').boundingBox(), still);
    assert.equal((await layoutNow()).version, 3);
    assert.deepEqual(run.browser.problems, []);
  });
});
