// No text overflows its box: at 1280x800, 800x600 and a phone's 390x844, in
// every view of the page and in the Models and Plugins views, no element's
// text is wider than the element (unless it is cut with an ellipsis and whole
// on hover), no placeholder is cut off, and nothing spills out of its column
// into the next. At 390x844 and 800x600, light and dark, nothing lies past
// the window's edge and no view scrolls sideways, the side panel open or not.
// A project with an agent, a task, an artifact and an automation's run gives
// the views their long names and ids. The Models and Plugins views close with
// their button and with Esc, and leave the side panel in view; they,
// Capabilities and a computer's set-up Terminal open below the top bar
// however high it wraps.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  DELEGATION,
  Findings,
  WAIT_MS,
  checkEveryView,
  chooseAuto,
  delegateAndRun,
  demoScript,
  openBrowser,
  openWorkspace,
  overflowing,
  programAndBrowser,
  sendMessage,
  startProgram,
  temporaryFolder,
  writeScript,
} from './support.js';

const SIZES = [
  {width: 1280, height: 800},
  {width: 800, height: 600},
  {width: 390, height: 844},
];

describe('nothing overflows', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('every view at 1280x800, 800x600 and 390x844', async () => {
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

// What lies past the page's edge as it stands, one line each: the page or
// one of its scrolling parts wider than its room (it scrolls sideways), and
// any element shown beyond the window's left or right edge, unless a part
// of its own scrolls or clips it there (a code block, the browser's frame).
// Evaluated in the page.
function pastTheEdge() {
  const SCROLLERS = ['#workspace', '#views', '#transcript', '#chats', '#side-panel', '#models', '#plugins', '#capabilities'];
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  const problems = [];
  const page = document.documentElement;
  if (page.scrollWidth > page.clientWidth + 1) problems.push(`the page scrolls sideways to ${page.scrollWidth} px`);
  for (const selector of SCROLLERS) {
    const el = document.querySelector(selector);
    if (el?.checkVisibility() && el.scrollWidth > el.clientWidth + 1) problems.push(`${selector} scrolls sideways to ${el.scrollWidth} px`);
  }
  const scrollers = new Set(SCROLLERS.map((selector) => document.querySelector(selector)));
  const clippedInside = (el) => {
    for (let up = el.parentElement; up && !scrollers.has(up); up = up.parentElement) {
      if (getComputedStyle(up).overflowX !== 'visible') return true;
    }
    return false;
  };
  for (const el of document.querySelectorAll('body *')) {
    if (!el.checkVisibility({visibilityProperty: true})) continue;
    const box = el.getBoundingClientRect();
    if (box.width === 0 || (box.right <= page.clientWidth + 1 && box.left >= -1)) continue;
    if (clippedInside(el)) continue;
    problems.push(`past the edge: ${name(el)} "${(el.textContent || el.placeholder || el.getAttribute('aria-label') || '').trim().slice(0, 40)}" (${Math.round(box.left)}..${Math.round(box.right)} of ${page.clientWidth})`);
  }
  return problems;
}

const THEMES = ['light', 'dark'];
const NARROW = [
  {width: 390, height: 844},
  {width: 800, height: 600},
];

describe('nothing past the edge', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('every view and panel fits a phone\'s 390x844 and 800x600, light and dark', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await delegateAndRun(page, run.program);
    // A file opened in the Files view, which shows it beside the list.
    fs.writeFileSync(path.join(await run.program.projectFolder(), 'a-plan-with-a-rather-long-name-for-a-phone.md'), '# Plan\n\nFirst the list, then the rest.\n');
    await page.click('#view-bar .view-link[data-view="files"]');
    await page.locator('#view-files .file-entry', {hasText: 'a-plan-with'}).locator('button').first().click();
    await page.locator('#view-files .file-open-app').waitFor({timeout: WAIT_MS});
    const found = new Findings();
    for (const scheme of THEMES) {
      await page.emulateMedia({colorScheme: scheme});
      for (const size of NARROW) {
        const place = `${scheme} ${size.width}x${size.height}`;
        await page.setViewportSize(size);
        await checkEveryView(page, found, place, () => page.evaluate(pastTheEdge));
        await page.click('#side-open');
        await page.locator('#side-panel').waitFor({timeout: WAIT_MS});
        found.note(`${place} side panel`, await page.evaluate(pastTheEdge));
        await page.click('#side-close');
        await page.locator('#side-panel').waitFor({state: 'hidden', timeout: WAIT_MS});
      }
    }
    assert.deepEqual(found.lines(), []);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("a report's table past the edge", () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  // The commands view's table holds long words ("[show|accept|reject|forget"):
  // they break rather than push its second column past the edge.
  test("the reports of the chat fit a phone's 390x844 and 800x600", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    for (const [i, line] of ['/help', '/status', '/sessions'].entries()) {
      await sendMessage(page, line);
      await page.locator('#transcript .live .report').nth(i).waitFor({timeout: WAIT_MS});
    }
    const found = new Findings();
    for (const size of NARROW) {
      await page.setViewportSize(size);
      found.note(`${size.width}x${size.height}`, await page.evaluate(pastTheEdge));
    }
    assert.deepEqual(found.lines(), []);
    assert.deepEqual(run.browser.problems, []);
  });
});

// The top bar's controls that a panel over the chat must leave in reach.
const BAR_CONTROLS = ['#project-picker', '#model-picker', '#model-spec', '#models-open', '#plugins-open', '#side-open'];

describe('the panels over the chat', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  test('open below the top bar at 1280, 800 and 390 px, whatever its height, and leave its controls in reach', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const problems = [];
    for (const size of [{width: 1280, height: 800}, ...NARROW]) {
      await page.setViewportSize(size);
      // Models and Plugins open from the bar, Capabilities from Plugins.
      for (const [panel, opens] of [['models', ['#models-open']], ['plugins', ['#plugins-open']], ['capabilities', ['#plugins-open', '#capabilities-open']]]) {
        for (const button of opens) await page.click(button);
        const shown = page.locator(`#${panel}`);
        await shown.waitFor({timeout: WAIT_MS});
        const seen = await page.evaluate(([panel, controls]) => {
          const bar = document.querySelector('.topbar').getBoundingClientRect();
          const box = document.getElementById(panel).getBoundingClientRect();
          const covered = controls.filter((selector) => {
            const control = document.querySelector(selector);
            if (!control.checkVisibility()) return false;
            const at = control.getBoundingClientRect();
            const hit = document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
            return !control.contains(hit);
          });
          return {bar: bar.bottom, top: box.top, bottom: box.bottom, covered};
        }, [panel, BAR_CONTROLS]);
        const place = `${size.width}x${size.height} #${panel}`;
        if (seen.top < seen.bar) problems.push(`${place} opens at ${seen.top} px, over the top bar that ends at ${seen.bar} px`);
        if (seen.bottom > size.height + 1) problems.push(`${place} ends at ${seen.bottom} px, below the window`);
        for (const control of seen.covered) problems.push(`${place} covers ${control}`);
        await page.keyboard.press('Escape');
        await shown.waitFor({state: 'hidden', timeout: WAIT_MS});
      }
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(run.browser.problems, []);
  });
});

// A computer's set-up whose ssh asks the person (a host key it does not
// know) opens a Terminal from the side panel; it lies over the chat, below
// the top bar at every width, its own controls and the bar's in reach.
describe("a computer's set-up Terminal", () => {
  const run = {};
  before(async () => {
    const bin = temporaryFolder('qiv-fake-ssh-');
    fs.writeFileSync(
      path.join(bin, 'ssh'),
      '#!/bin/sh\n' +
        'for a in "$@"; do [ "$a" = -G ] && exec /usr/bin/ssh "$@"; done\n' +
        "if [ -t 0 ]; then printf 'Are you sure you want to continue connecting (yes/no)? '; read reply; exit 0; fi\n" +
        "printf 'Host key verification failed.\\r\\n' >&2\nexit 255\n",
      {mode: 0o755},
    );
    run.program = await startProgram({script: demoScript, delayMs: 0, model: 'mock:demo', env: {PATH: `${bin}:${process.env.PATH}`}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('opens below the top bar at 1280, 800 and 390 px, inside the window, leaving its controls and the bar\'s in reach', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.setViewportSize({width: 1280, height: 800});
    const view = page.locator('#computers');
    await view.locator('.computer-target').fill('box.test');
    await view.locator('.computer-add button[type=submit]').click();
    await view.locator('.computers-status .computer-answer').click();
    const terminal = page.locator('.computer-terminal');
    await terminal.waitFor({state: 'visible', timeout: WAIT_MS});
    const problems = [];
    for (const size of [{width: 1280, height: 800}, ...NARROW]) {
      await page.setViewportSize(size);
      // Below 1000 px the Terminal was asked for from the side panel, open
      // over the chat.
      if (size.width < 1000 && !(await page.locator('#side-panel').isVisible())) await page.click('#side-open');
      const seen = await page.evaluate((controls) => {
        const bar = document.querySelector('.topbar').getBoundingClientRect();
        const shown = document.querySelector('.computer-terminal');
        const box = shown.getBoundingClientRect();
        // Controls of the bar the Terminal lies over, and its own that
        // something else lies over.
        const under = (control) => {
          const at = control.getBoundingClientRect();
          return document.elementFromPoint(at.left + at.width / 2, at.top + at.height / 2);
        };
        const covered = controls.filter((selector) => {
          const control = document.querySelector(selector);
          return control.checkVisibility() && shown.contains(under(control));
        });
        const hidden = [...shown.querySelectorAll('button, .terminal-screen')]
          .filter((control) => control.checkVisibility() && !control.contains(under(control)))
          .map((control) => control.className);
        return {bar: bar.bottom, box: {top: box.top, bottom: box.bottom, left: box.left, right: box.right, width: box.width}, covered, hidden};
      }, BAR_CONTROLS);
      const place = `${size.width}x${size.height} .computer-terminal`;
      if (seen.box.top < seen.bar) problems.push(`${place} opens at ${seen.box.top} px, over the top bar that ends at ${seen.bar} px`);
      if (seen.box.bottom > size.height + 1) problems.push(`${place} ends at ${seen.box.bottom} px, below the window`);
      if (seen.box.left < -1 || seen.box.right > size.width + 1) problems.push(`${place} lies at ${seen.box.left}..${seen.box.right} px, past the window's ${size.width}`);
      // Room for what ssh asks: the chat's width, or the window's on a phone.
      if (seen.box.width < Math.min(size.width - 48, 560)) problems.push(`${place} is ${seen.box.width} px wide`);
      for (const control of seen.covered) problems.push(`${place} covers ${control}`);
      for (const control of seen.hidden) problems.push(`${place}: its ${control} is covered`);
    }
    assert.deepEqual(problems, []);
    await terminal.locator('.computer-terminal-hide').click();
    await terminal.waitFor({state: 'hidden', timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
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
