// Starting qiv-desktop for the page tests and opening Chromium on it: the
// program runs with --serve on a temporary store with the mock model, and the
// page is opened at the address it prints.
//
// Needs QIV_DESKTOP (the built program), Debian's chromium at /usr/bin/chromium
// and `npm ci` in page/. Every one of them missing is a failure, not a skip.
// QIV_PAGE_KEEP=1 keeps each run's store (and its qiv.log) for a look after a
// failure.
import {after, before} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {chromium} from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const WAIT_MS = 20_000;

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function writeScript(folder, steps) {
  const file = path.join(folder, 'mock-script.json');
  fs.writeFileSync(file, JSON.stringify(steps));
  return file;
}

// Starts the program and waits for the address it prints. Given the `root` of
// an earlier run stopped with {keep: true}, it opens that run's store again.
export async function startProgram({script, delayMs, root: earlier}) {
  const program = process.env.QIV_DESKTOP;
  assert.ok(program, 'QIV_DESKTOP names the built qiv-desktop');
  // The store and a home of its own, so nothing lands in the person's folders.
  const root = earlier ?? temporaryFolder('qiv-page-');
  const store = path.join(root, 'store');
  const home = path.join(root, 'home');
  fs.mkdirSync(home, {recursive: true});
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
    root,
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
    // With {keep: true} the store stays for a later startProgram({root}).
    async stop({keep = false} = {}) {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        await ended;
      }
      if (!keep && !process.env.QIV_PAGE_KEEP) fs.rmSync(root, {recursive: true, force: true});
    },
  };
}

export async function openBrowser() {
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

export async function openWorkspace(browser, address) {
  const page = await browser.newPage();
  await page.goto(address);
  await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
  return page;
}

export async function sendMessage(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}

// One program and one browser for the tests of a describe block.
export function programAndBrowser({script, delayMs, prepare}) {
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

