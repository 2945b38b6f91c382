// The workspace page in Chromium against the real program (support.js says
// what it needs). QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference
// instead of comparing with it.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  WAIT_MS,
  compareWithReference,
  demoScript,
  openBrowser,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  startProgram,
  temporaryFolder,
  writeScript,
} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'workspace.png');

const runningAnswer = (page) => page.locator('.turn.running .from-agent').textContent();

// Distinct lengths of the running answer's text, sampled until the turn ends
// (a turn that never ends fails the test at WAIT_MS).
async function answerGrowth(page) {
  const lengths = [];
  const until = Date.now() + WAIT_MS;
  while ((await page.locator('.turn.running').count()) > 0) {
    assert.ok(Date.now() < until, `the turn did not end within ${WAIT_MS} ms`);
    const text = await runningAnswer(page).catch(() => null);
    if (text !== null && lengths[lengths.length - 1] !== text.length) lengths.push(text.length);
    await page.waitForTimeout(20);
  }
  return lengths;
}

function longAnswer(words) {
  return Array.from({length: words}, (_, i) => `word${i}`).join(' ');
}

describe('the workspace page with the demo script', () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 60});

  test('a message streams, asks approval, writes the file and closes with an answer', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.selectOption('#mode', 'manual');
    await page.waitForSelector('body[data-mode="manual"]');
    await sendMessage(page, 'Pack for the weekend');

    await page.waitForSelector('.turn.running', {timeout: WAIT_MS});
    const card = page.locator('.approval-card');
    const growth = [];
    const until = Date.now() + WAIT_MS;
    while ((await card.count()) === 0) {
      assert.ok(Date.now() < until, `no approval card within ${WAIT_MS} ms`);
      const text = await runningAnswer(page).catch(() => null);
      if (text !== null && growth[growth.length - 1] !== text.length) growth.push(text.length);
      await page.waitForTimeout(20);
    }
    assert.ok(growth.filter((n) => n > 0).length >= 2, `the answer grew in steps: ${growth}`);

    await card.waitFor({timeout: WAIT_MS});
    assert.match(await card.locator('.approval-line').textContent(), /packing\.md/);
    const choices = await card.locator('button.choice').evaluateAll((buttons) => buttons.map((b) => b.dataset.decision));
    assert.ok(choices.includes('allow_once') && choices.includes('deny'), `choices: ${choices}`);
    await card.locator('button[data-decision="allow_once"]').click();
    await card.waitFor({state: 'detached', timeout: WAIT_MS});

    const finished = page.locator('.turn[data-finished="true"]').last();
    await finished.waitFor({timeout: WAIT_MS});
    assert.match(await finished.locator('.activity').textContent(), /packing\.md/);
    assert.match(await finished.locator('.from-agent').textContent(), /Ask me to add anything else\./);

    const expected = JSON.parse(fs.readFileSync(demoScript, 'utf8'))[0].tool_calls[0].arguments.text;
    assert.equal(fs.readFileSync(path.join(await run.program.projectFolder(), 'packing.md'), 'utf8'), expected);

    await page.locator('#input').click();
    const shot = await page.screenshot({
      mask: [page.locator('.turn-footer'), page.locator('#session-title'), page.locator('#chat-list')],
    });
    compareWithReference(shot, reference);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a running turn seen from several pages', () => {
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: longAnswer(60), tool_calls: [{name: 'files.list', arguments: {}}]},
        {content: longAnswer(60)},
        {content: longAnswer(200)},
        {content: longAnswer(200)},
      ]),
    delayMs: 40,
    prepare: async (program) => {
      const {summary} = await program.call('hello');
      await program.call('execution_mode', {mode: 'auto', revision: summary.execution_mode_revision});
    },
  });

  test('a second tab follows the same turn, and a steer reaches the agent', async () => {
    const first = await openWorkspace(run.browser, run.program.address);
    const second = await openWorkspace(run.browser, run.program.address);
    await sendMessage(first, 'Count for me');
    await second.waitForSelector('.turn.running', {timeout: WAIT_MS});
    await first.waitForFunction(() => document.querySelector('.turn.running .from-agent')?.textContent.length > 0);
    await sendMessage(first, 'Count faster');
    const growth = await answerGrowth(second);
    assert.ok(growth.length >= 2, `the second tab saw the answer grow: ${growth}`);
    const answers = await Promise.all(
      [first, second].map((page) => page.locator('.turn[data-finished="true"] .from-agent').last().textContent()),
    );
    assert.equal(answers[0], answers[1]);
    const reached = first.locator('.turn[data-finished="true"]').last().locator('.activity-line[data-kind="steered"]');
    assert.match(await reached.textContent(), /Count faster/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a reload during a turn shows the turn so far, and Esc stops it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Count slowly');
    await page.waitForFunction(() => document.querySelector('.turn.running .from-agent')?.textContent.length > 20);
    await page.reload();
    await page.waitForSelector('.turn.running', {timeout: WAIT_MS});
    assert.match(await page.locator('.turn.running .from-person').first().textContent(), /Count slowly/);
    const soFar = await runningAnswer(page);
    assert.ok(soFar.length > 0, 'the reloaded page shows the answer so far');
    await page.waitForFunction((n) => document.querySelector('.turn.running .from-agent')?.textContent.length > n, soFar.length);

    await page.locator('#input').press('Escape');
    const stopped = page.locator('.turn[data-finished="true"]').last();
    await stopped.waitFor({timeout: WAIT_MS});
    assert.match(await stopped.textContent(), /Stopped\./);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('model text that looks like markup', () => {
  const evil = 'Here it is: <img src=x onerror="window.__pwned=1"> and <b>bold</b>.';
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: evil}]),
    delayMs: 5,
  });

  test('is shown as text', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Show me');
    const finished = page.locator('.turn[data-finished="true"]').last();
    await finished.waitFor({timeout: WAIT_MS});
    assert.match(await finished.locator('.from-agent').textContent(), /<img src=x onerror="window.__pwned=1">/);
    assert.equal(await page.locator('#transcript img, #transcript b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a message the store cannot keep', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Noted.'}]),
    delayMs: 5,
  });

  test('is refused with the store\'s error and its text goes back in the box', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // A full disk when the turn is first stored, from outside the program.
    execFileSync('sqlite3', [
      '-cmd',
      '.timeout 5000',
      path.join(run.program.store, 'meta.db'),
      "CREATE TRIGGER full_disk BEFORE INSERT ON session_turns BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
    ]);
    await sendMessage(page, 'Plan my week');
    await page.waitForFunction(() => /database or disk is full/.test(document.querySelector('#status').textContent), null, {
      timeout: WAIT_MS,
    });
    assert.equal(await page.inputValue('#input'), 'Plan my week');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a project made by its name alone', () => {
  const run = {};
  const name = 'Taxes 2027';
  before(async () => {
    run.documents = temporaryFolder('qiv-page-documents-');
    const script = writeScript(temporaryFolder('qiv-page-script-'), [
      {content: 'I will note it down.', tool_calls: [{name: 'files.write', arguments: {path: 'receipts.md', text: '# Receipts\n'}}]},
      {content: 'Saved receipts.md.'},
    ]);
    run.program = await startProgram({script, delayMs: 5, env: {XDG_DOCUMENTS_DIR: run.documents}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    fs.rmSync(run.documents, {recursive: true, force: true});
  });

  test('gets its folder under Documents at its first message, and says why when it cannot', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.fill('#project-name', name);
    await page.press('#project-name', 'Enter');
    await page.waitForFunction((n) => document.getElementById('project-picker').selectedOptions[0]?.textContent === n, name, {
      timeout: WAIT_MS,
    });
    await page.selectOption('#mode', 'auto');
    await page.waitForSelector('body[data-mode="auto"]');
    const target = path.join(run.documents, 'QIV', name);

    // A file where the folder would go: the message is not sent and stays.
    fs.mkdirSync(path.dirname(target));
    fs.writeFileSync(target, 'in the way');
    await sendMessage(page, 'Keep my receipts');
    await page.waitForFunction(() => document.querySelector('#status').textContent !== '', null, {timeout: WAIT_MS});
    assert.match(await page.textContent('#status'), new RegExp(`^No folder could be made for the project ${name}: .+`));
    assert.equal(await page.inputValue('#input'), 'Keep my receipts');
    assert.equal(await page.locator('.turn').count(), 0);

    fs.rmSync(target);
    await page.press('#input', 'Enter');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    assert.equal(fs.readFileSync(path.join(target, 'receipts.md'), 'utf8'), '# Receipts\n');
    assert.equal(await run.program.projectFolder(), fs.realpathSync(target));
    const row = (await run.program.call('projects')).find((project) => project.name === name);
    assert.equal(row.workspace, fs.realpathSync(target));
    assert.equal(await page.textContent('#status'), '');
    assert.deepEqual(run.browser.problems, []);
  });
});
