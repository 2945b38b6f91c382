// An automation's steps drawn in the places stored for them: a step with a
// place is a box there, one without waits in the row below, and nothing in
// the drawing moves a step.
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
    assert.equal(await page.locator('#view-automations .automation-places button, #view-automations .automation-places [draggable="true"]').count(), 0);
    assert.deepEqual(run.browser.problems, []);
  });
});
