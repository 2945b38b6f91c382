// Every view and panel is readable by all, in the light theme and in the
// dark: axe (from npm, run in the page) finds nothing serious or critical in
// any of them at each width the page is laid out for, and the left column's
// buttons and lines show whole inside the column. A project with an
// agent, a task and an automation's run gives the views something to show.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {createRequire} from 'node:module';

import {DELEGATION, Findings, WAIT_MS, checkEveryView, chooseAuto, delegateAndRun, openWorkspace, overflowing, programAndBrowser, temporaryFolder, writeScript} from './support.js';

// The page's own rules allow no inline script, so axe is not added as a
// script element: it is evaluated in the page as the test's own code is.
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The theme follows the system's unless the app names one; each is told by
// the ground it paints.
const THEMES = [
  {scheme: 'light', ground: 'rgb(255, 255, 255)'},
  {scheme: 'dark', ground: 'rgb(21, 23, 28)'},
];
// The widest layout, the edge where the side panel leaves the grid, the
// narrow one, and a phone's, where the chats sit above the chat.
const WIDTHS = [1280, 1000, 800, 390];

// axe's serious and critical findings in the page as it stands, one line
// each: the rule, the element and what axe says is wrong.
function axeFindings(page) {
  return page.evaluate(async () => {
    const {violations} = await globalThis.axe.run(document, {resultTypes: ['violations'], iframes: false});
    return violations
      .filter((rule) => rule.impact === 'serious' || rule.impact === 'critical')
      .flatMap((rule) => rule.nodes.map((node) =>
        `${rule.id} (${rule.impact}) at ${node.target.join(' ')}: ${node.failureSummary.replace(/\s+/g, ' ').trim()}`));
  });
}

describe('every view is readable', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('axe finds nothing serious or critical in any view or panel, light and dark, at 1280, 1000, 800 and 390 px', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await delegateAndRun(page, run.program);
    await page.evaluate(AXE);
    const found = new Findings();
    for (const {scheme, ground} of THEMES) {
      await page.emulateMedia({colorScheme: scheme});
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), ground, `the page is in its ${scheme} theme`);
      for (const width of WIDTHS) {
        await page.setViewportSize({width, height: 800});
        await checkEveryView(page, found, `${scheme} ${width}`, () => axeFindings(page));
        // Where the side panel has left the grid it is read opened over the chat.
        if (await page.locator('#side-open').isVisible()) {
          await page.click('#side-open');
          await page.locator('#side-panel').waitFor({timeout: WAIT_MS});
          found.note(`${scheme} ${width} side panel`, await axeFindings(page));
          await page.click('#side-close');
          await page.locator('#side-panel').waitFor({state: 'hidden', timeout: WAIT_MS});
        }
      }
    }
    assert.deepEqual(found.lines(), []);
    assert.deepEqual(run.browser.problems, []);
  });

  test("the left column's buttons and lines are whole and inside it at 1280, 1000, 800 and 390 px, light and dark", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('details.rename > summary');
    // The project's folder is shown with the forms: a long path without spaces.
    await page.locator('.project-folder-now:not(:empty)').waitFor({timeout: WAIT_MS});
    const problems = [];
    for (const {scheme} of THEMES) {
      await page.emulateMedia({colorScheme: scheme});
      for (const width of WIDTHS) {
        await page.setViewportSize({width, height: 800});
        // The forms' fields name themselves to assistive technology whole;
        // the hint a narrow field shows of it may be cut.
        const found = await page.evaluate(overflowing, {within: '#chats', placeholders: false});
        for (const problem of found) problems.push(`${scheme} ${width}: ${problem}`);
      }
    }
    assert.deepEqual(problems, []);
  });
});
