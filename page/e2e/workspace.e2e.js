// The workspace page in Chromium against the real program: qiv-desktop is
// started with --serve on a temporary store with the mock model, and the page
// is opened at the address it prints.
//
// Needs QIV_DESKTOP (the built program), Debian's chromium at /usr/bin/chromium
// and `npm ci` in page/. Every one of them missing is a failure, not a skip.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference instead of
// comparing with it; QIV_PAGE_KEEP=1 keeps each run's store (and its qiv.log)
// for a look after a failure.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import pixelmatch from 'pixelmatch';
import {PNG} from 'pngjs';
import {chromium} from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const demoScript = path.join(here, '..', 'demo', 'mock-script.json');
const reference = path.join(here, 'workspace.png');
const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const WAIT_MS = 20_000;

function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function writeScript(folder, steps) {
  const file = path.join(folder, 'mock-script.json');
  fs.writeFileSync(file, JSON.stringify(steps));
  return file;
}

// Starts the program and waits for the address it prints.
async function startProgram({script, delayMs}) {
  const program = process.env.QIV_DESKTOP;
  assert.ok(program, 'QIV_DESKTOP names the built qiv-desktop');
  // The store and a home of its own, so nothing lands in the person's folders.
  const root = temporaryFolder('qiv-page-');
  const store = path.join(root, 'store');
  const home = path.join(root, 'home');
  fs.mkdirSync(home);
  const child = spawn(program, ['--serve', '127.0.0.1:0', '--store', store, '--model', 'mock:script'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      QIV_MOCK_SCRIPT: script,
      QIV_MOCK_DELAY_MS: String(delayMs),
      QIV_LOG: process.env.QIV_LOG ?? 'warn',
      QIV_STOP_GRACE_SECS: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr: ${errors}`)), WAIT_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n').find((l) => /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(l.trim()));
      if (line) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`qiv-desktop ended with ${code}: ${errors}`));
    });
  });
  const token = new URL(address).searchParams.get('token');
  return {
    address,
    store,
    // A host call made the way the page makes it.
    async call(method, params = {}) {
      const response = await fetch(new URL('/rpc', address), {
        method: 'POST',
        headers: {'content-type': 'application/json', 'x-qiv-token': token},
        body: JSON.stringify({method, params}),
      });
      const envelope = await response.json();
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.result;
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        await ended;
      }
      if (!process.env.QIV_PAGE_KEEP) fs.rmSync(root, {recursive: true, force: true});
    },
  };
}

async function openBrowser() {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is installed (scripts/install-deps)`);
  const browser = await chromium.launch({executablePath: CHROMIUM, headless: true, args: FLAGS});
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  const problems = [];
  context.on('page', (page) => {
    page.on('console', (message) => {
      // The address says which file a "Failed to load resource" was about.
      if (message.type() === 'error') problems.push(`${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  });
  return {
    context,
    problems,
    newPage: () => context.newPage(),
    close: () => browser.close(),
  };
}

async function openWorkspace(browser, address) {
  const page = await browser.newPage();
  await page.goto(address);
  await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
  return page;
}

async function sendMessage(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

const runningAnswer = (page) => page.locator('.turn.running .from-agent').textContent();

// Distinct lengths of the running answer's text, sampled until the turn ends.
async function answerGrowth(page) {
  const lengths = [];
  while ((await page.locator('.turn.running').count()) > 0) {
    const text = await runningAnswer(page).catch(() => null);
    if (text !== null && lengths[lengths.length - 1] !== text.length) lengths.push(text.length);
    await page.waitForTimeout(20);
  }
  return lengths;
}

function longAnswer(words) {
  return Array.from({length: words}, (_, i) => `word${i}`).join(' ');
}

// One program and one browser for the tests of a describe block.
function programAndBrowser({script, delayMs, prepare}) {
  const run = {};
  before(async () => {
    run.program = await startProgram({script: script(), delayMs});
    if (prepare) await prepare(run.program);
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });
  return run;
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
    while ((await card.count()) === 0) {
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

    const hello = await run.program.call('hello');
    const workspace = await run.program.call('resource', {
      ref: {
        location: {runtime: hello.runtime, project: hello.summary.project.id, session: hello.summary.session.id},
        kind: 'project',
        id: '',
      },
      operation: {kind: 'workspace', input: null},
    });
    const expected = JSON.parse(fs.readFileSync(demoScript, 'utf8'))[0].tool_calls[0].arguments.text;
    assert.equal(fs.readFileSync(path.join(workspace.path, 'packing.md'), 'utf8'), expected);

    await page.locator('#input').click();
    const shot = await page.screenshot({
      mask: [page.locator('.turn-footer'), page.locator('#session-title'), page.locator('#chat-list')],
    });
    compareWithReference(shot);
    assert.deepEqual(run.browser.problems, []);
  });
});

function compareWithReference(shot) {
  if (process.env.QIV_PAGE_UPDATE_REFERENCE === '1') {
    fs.writeFileSync(reference, shot);
    return;
  }
  assert.ok(fs.existsSync(reference), `${reference} is missing: make it with QIV_PAGE_UPDATE_REFERENCE=1`);
  const want = PNG.sync.read(fs.readFileSync(reference));
  const got = PNG.sync.read(shot);
  assert.deepEqual([got.width, got.height], [want.width, want.height]);
  const differing = pixelmatch(want.data, got.data, null, want.width, want.height, {threshold: 0.1});
  const share = differing / (want.width * want.height);
  assert.ok(share <= 0.01, `${(share * 100).toFixed(2)}% of the pixels differ from the reference`);
}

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
