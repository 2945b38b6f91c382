// No text overflows its box: at 1280x800 and at 800x600, in every view of
// the page and in the Models and Plugins views, no element's text is wider
// than the element (unless it is cut with an ellipsis and whole on hover),
// no placeholder is cut off, and nothing spills out of its column into the
// next. A project with an agent, a task, an artifact and an automation's run
// gives the views their long names and ids. The Models and Plugins views
// close with their button and with Esc, and leave the side panel in view.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {DELEGATION, Findings, WAIT_MS, checkEveryView, chooseAuto, delegateAndRun, openWorkspace, overflowing, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SIZES = [
  {width: 1280, height: 800},
  {width: 800, height: 600},
];

describe('nothing overflows', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('every view at 1280x800 and 800x600', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await delegateAndRun(page, run.program);

    const found = new Findings();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await checkEveryView(page, found, `${size.width}x${size.height}`, () => page.evaluate(overflowing));
    }
    assert.deepEqual(found.lines(), []);
  });

  test('the Models and Plugins views close with their button and Esc, and leave the side panel in view', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.setViewportSize({width: 1280, height: 800});
    const side = await page.locator('#side-panel').boundingBox();
    for (const panel of ['models', 'plugins']) {
      await page.click(`#${panel}-open`);
      const shown = page.locator(`#${panel}`);
      await shown.waitFor({timeout: WAIT_MS});
      const box = await shown.boundingBox();
      assert.ok(box.x + box.width <= side.x, `#${panel} ends at ${box.x + box.width}, the side panel starts at ${side.x}`);
      await shown.locator('.panel-close').click();
      await shown.waitFor({state: 'hidden', timeout: WAIT_MS});
      await page.click(`#${panel}-open`);
      await shown.waitFor({timeout: WAIT_MS});
      await page.keyboard.press('Escape');
      await shown.waitFor({state: 'hidden', timeout: WAIT_MS});
    }
  });
});

// Numbered lines show each number whole beside its line, not cut at the
// list's edge: the widest number's marker ("12. ") against the room its list
// leaves for it, in a turn's trace and in a task's timeline, trace and the
// Agents and tasks view's feed of what the project's agents do.
async function numbersFit(list) {
  await list.locator('li').nth(9).waitFor({timeout: WAIT_MS});
  const fit = await list.evaluate((shown) => {
    const canvas = document.createElement('canvas').getContext('2d');
    canvas.font = getComputedStyle(shown.lastElementChild, '::marker').font || getComputedStyle(shown.lastElementChild).font;
    return {needs: canvas.measureText(`${shown.children.length}. `).width, room: parseFloat(getComputedStyle(shown).paddingLeft)};
  });
  const name = await list.evaluate((shown) => shown.className);
  assert.ok(fit.needs <= fit.room, `.${name}: the numbers need ${fit.needs}px, the list leaves ${fit.room}px`);
}

describe('a long trace', () => {
  const writes = Array.from({length: 6}, (_, i) => ({name: 'files.write', arguments: {path: `part-${i}.md`, text: `part ${i}\n`}}));
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Writing the parts. ', tool_calls: writes}, {content: 'The parts are written.'}]),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('shows every line number whole', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write the six parts.');
    const turn = page.locator('.turn[data-finished="true"]').last();
    await turn.waitFor({timeout: WAIT_MS});
    await turn.locator('.turn-trace-open').click();
    await numbersFit(turn.locator('.trace-lines'));
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("a task's long timeline", () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('shows every line number whole in the side panel and in the Agents and tasks view', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Add them up.');
    await page.locator('#tasks .task.state-done').waitFor({timeout: WAIT_MS});
    await page.locator('#tasks .task button').first().click();
    const detail = page.locator('#task-detail');
    await detail.locator('.task-result').waitFor({timeout: WAIT_MS});
    await numbersFit(detail.locator('.timeline'));
    await detail.locator('.task-trace-open').click();
    await numbersFit(detail.locator('.trace-lines'));
    await page.click('a.view-link[data-view="tasks"]');
    await numbersFit(page.locator('#view-tasks .view-feed'));
    assert.deepEqual(run.browser.problems, []);
  });
});
