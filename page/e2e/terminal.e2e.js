// The project's Terminal, under its processes: a real shell on a pseudo-terminal,
// drawn by xterm.js. What the person types runs, the screen's size reaches
// the shell when the page is fitted again, and a reload finds the same shell
// with what it printed. QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot
// reference.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, compareWithReference, currentRef, openBrowser, openWorkspace, startProgram, temporaryFolder, writeScript} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'terminal.png');

// What the Terminal's screen shows, one line a row, trailing blanks gone.
const screenText = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('#project-terminal .xterm-rows > div')].map((row) => row.textContent.trimEnd()).join('\n'),
  );

async function screenShows(page, needle) {
  await page.waitForFunction(
    (wanted) =>
      [...document.querySelectorAll('#project-terminal .xterm-rows > div')].some((row) => row.textContent.includes(wanted)),
    needle,
    {timeout: WAIT_MS},
  );
}

async function openTerminal(page) {
  await page.click('#view-bar a[data-view="processes"]');
  await page.click('#project-terminal .terminal-open');
  await page.waitForSelector('#project-terminal[data-session]', {timeout: WAIT_MS});
  await page.waitForSelector('#project-terminal .xterm-rows', {timeout: WAIT_MS});
  await page.click('#project-terminal .terminal-screen');
}

describe("the project's Terminal", () => {
  const run = {};
  before(async () => {
    run.program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Nothing to do.'}]),
      delayMs: 5,
      // A shell whose prompt names nothing of the machine.
      env: {SHELL: '/bin/sh', PS1: '$ ', ENV: ''},
    });
    const project = await currentRef(run.program, 'project');
    await run.program.call('resource', {ref: project, operation: {kind: 'workspace', input: {path: temporaryFolder('qiv-page-terminal-')}}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('runs what is typed, follows a resize and is found again after a reload', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await openTerminal(page);
    assert.equal(await page.getAttribute('#project-terminal', 'data-reattached'), 'false');
    await page.keyboard.type('echo qiv-$((6*7))');
    await page.keyboard.press('Enter');
    await screenShows(page, 'qiv-42');
    // The command's line holds the sum unworked; only the output says 42.
    assert.match(await screenText(page), /^qiv-42$/m);
    compareWithReference(await page.locator('#project-terminal .terminal-screen').screenshot(), reference);

    // A smaller window fits fewer columns; the shell is told.
    const before = await page.getAttribute('#project-terminal', 'data-cols');
    await page.setViewportSize({width: 900, height: 800});
    await page.waitForFunction(
      (wide) => {
        const {cols, sentCols} = document.querySelector('#project-terminal').dataset;
        return Number(cols) < Number(wide) && sentCols === cols;
      },
      before,
      {timeout: WAIT_MS},
    );
    const {cols, rows} = await page.evaluate(() => ({...document.querySelector('#project-terminal').dataset}));
    await page.keyboard.type('stty size');
    await page.keyboard.press('Enter');
    await screenShows(page, `${rows} ${cols}`);

    const session = await page.getAttribute('#project-terminal', 'data-session');
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await openTerminal(page);
    assert.equal(await page.getAttribute('#project-terminal', 'data-session'), session);
    assert.equal(await page.getAttribute('#project-terminal', 'data-reattached'), 'true');
    await screenShows(page, 'qiv-42');
    await page.keyboard.type('echo again-$((1+1))');
    await page.keyboard.press('Enter');
    await screenShows(page, 'again-2');
    assert.deepEqual(run.browser.problems, []);
  });
});

// A project whose folder was never chosen works in its scratch folder, the
// one /folder shows and uploads use: its Terminal opens there, and a reload
// finds the same shell again without being asked.
describe("a fresh project's Terminal", () => {
  const run = {};
  before(async () => {
    run.program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Nothing to do.'}]),
      delayMs: 5,
      env: {SHELL: '/bin/sh', PS1: '$ ', ENV: ''},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('opens in the scratch folder and attaches again by itself after a reload', async () => {
    const folder = await run.program.projectFolder();
    const page = await openWorkspace(run.browser, run.program.address);
    await openTerminal(page);
    assert.equal(await page.locator('#project-terminal .terminal-status').textContent(), '');
    await page.keyboard.type('pwd; echo fresh-$((2*3))');
    await page.keyboard.press('Enter');
    await screenShows(page, 'fresh-6');
    assert.ok((await screenText(page)).replace(/\n/g, '').includes(folder), `the shell is not in ${folder}`);

    const session = await page.getAttribute('#project-terminal', 'data-session');
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await page.waitForSelector('#project-terminal[data-reattached="true"]', {timeout: WAIT_MS});
    assert.equal(await page.getAttribute('#project-terminal', 'data-session'), session);
    await screenShows(page, 'fresh-6');

    assert.deepEqual(run.browser.problems, []);
  });
});
