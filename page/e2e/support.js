// What the page's Chromium tests share: the built program started with
// --serve on a temporary store with the mock model, a headless Chromium and
// the page opened at the address the program prints.
//
// Needs QIV_DESKTOP (the built program), Debian's chromium at /usr/bin/chromium
// and `npm ci` in page/. Every one of them missing is a failure, not a skip.
// QIV_PAGE_KEEP=1 keeps each run's store (and its qiv.log) for a look after a
// failure; a failed test prints what it saw whatever that says (below).
import {after, afterEach, before} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import pixelmatch from 'pixelmatch';
import {chromium} from 'playwright-core';
import {PNG} from 'pngjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const demoScript = path.join(here, '..', 'demo', 'mock-script.json');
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

// What a failed test saw, printed with its failure: a run that fails now and
// then on a loaded machine is read from its output, not found again by hand.
// Each program still running and each browser still open is looked at: the
// page's status lines and a screenshot (kept in a folder whose path is
// printed), the program's error stream and the end of its qiv.log.
const running = {programs: new Set(), browsers: new Set()};
const FAILURE_TAIL = 12_000;
const BROWSER_LOG_TAIL = 40;

function tail(text) {
  return text.length > FAILURE_TAIL ? `...${text.slice(-FAILURE_TAIL)}` : text;
}

function logsUnder(root) {
  const found = [];
  const visit = (folder, depth) => {
    let entries = [];
    try {
      entries = fs.readdirSync(folder, {withFileTypes: true});
    } catch {
      return;  // removed meanwhile
    }
    for (const entry of entries) {
      const inner = path.join(folder, entry.name);
      if (entry.isFile() && entry.name === 'qiv.log') found.push(inner);
      else if (entry.isDirectory() && depth < 3) visit(inner, depth + 1);
    }
  };
  visit(root, 0);
  return found;
}

afterEach(async (t) => {
  if (t.passed) return;
  const lines = [`what "${t.name}" saw when it failed:`];
  const shots = temporaryFolder('qiv-e2e-failed-');
  let shown = 0;
  for (const browser of running.browsers) {
    for (const page of browser.context.pages()) {
      shown += 1;
      try {
        const statuses = await page.evaluate(() =>
          [...document.querySelectorAll('[id="status"], [id$="-status"], [class$="-status"], [class*="-status "]')]
            .map((node) => [node.id ? `#${node.id}` : `.${node.className}`, node.textContent.trim()])
            .filter(([, text]) => text),
        );
        lines.push(`page ${shown} at ${page.url()}`);
        for (const [name, text] of statuses) lines.push(`  ${name}: ${text}`);
        const shot = path.join(shots, `page-${shown}.png`);
        await page.screenshot({path: shot, fullPage: true, timeout: 5_000});
        lines.push(`  screenshot: ${shot}`);
      } catch (error) {
        lines.push(`page ${shown}: could not be read (${error.message})`);
      }
    }
    if (browser.problems.length) lines.push(`browser console: ${browser.problems.join(' | ')}`);
  }
  const browserLog = process.env.DEBUG_FILE;
  if (browserLog && fs.existsSync(browserLog)) {
    const logLines = fs.readFileSync(browserLog, 'utf8').trimEnd().split('\n');
    lines.push(`the end of the browser's log (${browserLog}):`, ...logLines.slice(-BROWSER_LOG_TAIL));
  }
  for (const program of running.programs) {
    lines.push(`program on ${program.root}: its error stream:`, tail(program.errors()));
    for (const log of logsUnder(program.root)) lines.push(`${log}:`, tail(fs.readFileSync(log, 'utf8')));
  }
  console.log(lines.join('\n'));
});

// A request to a started program. Node's fetch fails with only "fetch
// failed", the socket's own error in its cause: a failure names the request
// and that error, so a run that fails now and then says how it lost the program.
async function fetchProgram(what, url, init) {
  try {
    return await fetch(url, init);
  } catch (error) {
    const cause = error.cause?.code ?? error.cause?.message ?? 'no cause given';
    throw new Error(`${what}: ${error.message} (${cause})`, {cause: error});
  }
}

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A tool of the test's own: a shell script that answers as the real one.
export function scriptedTool(folder, name, body) {
  const file = path.join(folder, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, {mode: 0o755});
  return file;
}

// An address where nothing answers.
export async function closedAddress() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const {port} = server.address();
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}

// The OpenAI keys the fake below takes and refuses.
export const GOOD_KEY = 'sk-proj-page-test-0123456789abcdefghij';
export const BAD_KEY = 'sk-proj-refused-0123456789abcdefghij';

// The provider's model list on a loopback address (OPENAI_BASE_URL is its
// `/v1`): 200 for GOOD_KEY, 401 for any other. `seen` holds each request.
export function fakeOpenAi() {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push({path: request.url, authorization: request.headers.authorization});
    const good = request.url === '/v1/models' && request.headers.authorization === `Bearer ${GOOD_KEY}`;
    response.writeHead(good ? 200 : 401, {'content-type': 'application/json'});
    response.end(good ? '{"data":[]}' : '{"error":{"message":"bad key"}}');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({server, seen})));
}

export function writeScript(folder, steps) {
  const file = path.join(folder, 'mock-script.json');
  fs.writeFileSync(file, JSON.stringify(steps));
  return file;
}

// Starts the program and waits for the address it prints. With `model`
// null no model is named: the model the store remembers opens, else the mock
// plays the script; `env` adds to or overrides the program's environment. Given the `root`
// of an earlier run stopped with {keep: true}, it opens that run's store again.
export async function startProgram({script, delayMs, model = 'mock:script', env = {}, root: earlier}) {
  const program = process.env.QIV_DESKTOP;
  assert.ok(program, 'QIV_DESKTOP names the built qiv-desktop');
  // The store and a home of its own, so nothing lands in the person's folders.
  const root = earlier ?? temporaryFolder('qiv-page-');
  const store = path.join(root, 'store');
  const home = path.join(root, 'home');
  fs.mkdirSync(home, {recursive: true});
  const args = ['--serve', '127.0.0.1:0', '--store', store, ...(model === null ? [] : ['--model', model])];
  const child = spawn(program, args, {
    env: {
      ...process.env,
      ...(model === null ? {QIV_PROVIDER: 'mock'} : {}),
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      QIV_MOCK_SCRIPT: script,
      QIV_MOCK_DELAY_MS: String(delayMs),
      QIV_LOG: process.env.QIV_LOG ?? 'warn',
      QIV_STOP_GRACE_SECS: '1',
      ...env,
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
  const seen = {root, errors: () => errors};
  running.programs.add(seen);
  return {
    address,
    root,
    store,
    // A host call made the way the page makes it.
    async call(method, params = {}) {
      const response = await fetchProgram(method, new URL('/rpc', address), {
        method: 'POST',
        headers: {'content-type': 'application/json', 'x-qiv-token': token},
        body: JSON.stringify({method, params}),
      });
      const envelope = await response.json();
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.result;
    },
    // The folder of the current chat's project.
    async projectFolder() {
      const hello = await this.call('hello');
      const workspace = await this.call('resource', {
        ref: {
          location: {runtime: hello.runtime, project: hello.summary.project.id, session: hello.summary.session.id},
          kind: 'project',
          id: '',
        },
        operation: {kind: 'workspace', input: null},
      });
      return workspace.path;
    },
    // Ends the program with `signal` and answers how it ended and what it
    // wrote to its error stream.
    async end(signal = 'SIGINT') {
      const ended = new Promise((resolve) => child.once('close', (code, by) => resolve({code, signal: by, errors})));
      child.kill(signal);
      return ended;
    },
    // With {keep: true} the store stays for a later startProgram({root}).
    async stop({keep = false} = {}) {
      running.programs.delete(seen);
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        await ended;
      }
      if (!keep && !process.env.QIV_PAGE_KEEP) fs.rmSync(root, {recursive: true, force: true});
    },
  };
}

// The program served with saved access tokens (--tokens), as a computer that
// pairs devices serves: `token` is an owner token made by `token create`, the
// page opens at `address` with it, and `pairingCode()` asks /pair for a
// one-time code that a device or another runtime signs in with. `env` adds to
// or overrides the program's environment (an undefined value removes one).
export async function startSavedRuntime({script = demoScript, model = 'mock:demo', env: extra = {}} = {}) {
  const program = process.env.QIV_DESKTOP;
  assert.ok(program, 'QIV_DESKTOP names the built qiv-desktop');
  const root = temporaryFolder('qiv-saved-');
  const store = path.join(root, 'store');
  const env = {...process.env, HOME: root, QIV_DEVIRIR_HOME: store, QIV_MOCK_SCRIPT: script, QIV_STOP_GRACE_SECS: '1', ...extra};
  const made = spawnSync(program, ['token', 'create', 'desk'], {env, encoding: 'utf8'});
  assert.equal(made.status, 0, made.stderr);
  const token = made.stdout.split('\n')[0].trim();
  const child = spawn(program, ['--serve', '127.0.0.1:0', '--store', store, '--model', model, '--tokens'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr: ${errors}`)), WAIT_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const found = /http:\/\/127\.0\.0\.1:\d+/.exec(out);
      if (found) {
        clearTimeout(timer);
        resolve(found[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`qiv-desktop ended with ${code}: ${errors}`));
    });
  });
  const owner = {authorization: `Bearer ${token}`, 'content-type': 'application/json'};
  const seen = {root, errors: () => errors};
  running.programs.add(seen);
  return {
    origin,
    address: `${origin}/?token=${token}`,
    token,
    root,
    async call(method, params = {}) {
      const response = await fetchProgram(method, `${origin}/rpc`, {method: 'POST', headers: owner, body: JSON.stringify({method, params})});
      const envelope = await response.json();
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.result;
    },
    async pairingCode() {
      const answer = await fetchProgram('/pair', `${origin}/pair`, {method: 'POST', headers: owner, body: '{}'});
      return (await answer.json()).code;
    },
    async stop() {
      running.programs.delete(seen);
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGINT');
        await ended;
      }
      if (!process.env.QIV_PAGE_KEEP) fs.rmSync(root, {recursive: true, force: true});
    },
  };
}

// Links `peer` (a startSavedRuntime) to `program` as another computer by its
// address and a pairing code, and waits until the link answers; the added
// computer's entry.
export async function linkComputer(program, peer) {
  const added = await program.call('computer_add', {target: `${peer.origin}/`, code: await peer.pairingCode()});
  await untilLinked(program, added.name);
  return added;
}

// Waits until `program`'s link to the computer `name` answers.
export async function untilLinked(program, name) {
  const deadline = Date.now() + WAIT_MS;
  while ((await program.call('computers')).computers.find((one) => one.name === name)?.state !== 'ok') {
    assert.ok(Date.now() < deadline, 'the link never answered');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// A chat's agent that makes a helper and hands it a task without waiting.
// The helper's turn and the chat's closing turn ask the one mock in either
// order, so both get the same words. Two lines, since a task that answers
// with one short line is asked again.
export const DELEGATION = {
  objective: 'Add up 19 and 23',
  answer: 'The sum of 19 and 23 is 42.\nI added the two numbers as asked.',
};
DELEGATION.script = [
  {content: 'I will make a helper for the sum.', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'adds numbers'}}]},
  {content: '', tool_calls: [{name: 'agents.delegate', arguments: {to: 'helper', objective: DELEGATION.objective, wait: false}}]},
  {content: DELEGATION.answer},
  {content: DELEGATION.answer},
];

// Fills the project of `page`, whose chat plays DELEGATION.script in Auto,
// with what gives the views their long names and ids: a helper agent, its
// task and an automation with a run (whose id is 64 hex digits).
export async function delegateAndRun(page, program) {
  await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');
  await page.locator('#agents .agent', {hasText: 'helper'}).waitFor({timeout: WAIT_MS});
  await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
  const ref = await currentRef(program, 'project');
  const draft = {name: 'A list every day', trigger: {kind: 'manual'}, inputs: [],
    steps: [{id: 'work', name: 'Do the work', action: {kind: 'agent', target: {kind: 'general'}, prompt: 'Make a list', inputs: []}}]};
  const saved = await program.call('resource', {ref, operation: {kind: 'automation_save', input: {draft, request: 'delegate-and-run'}}});
  await program.call('resource', {ref, operation: {kind: 'automation_run', input: {automation: saved.automation, expected: 1, request: 'delegate-and-run-run', inputs: {}}}});
}

// The current chat in Auto, so that its agent acts without asking.
export async function chooseAuto(program) {
  const {summary} = await program.call('hello');
  await program.call('execution_mode', {mode: 'auto', revision: summary.execution_mode_revision});
  return summary;
}

// A reference of `kind` in the current chat's project.
export async function currentRef(program, kind, id = '') {
  const {runtime, summary} = await program.call('hello');
  return {location: {runtime, project: summary.project.id, session: summary.session.id}, kind, id};
}

// `args` are Chromium switches beyond the shared ones (a fake microphone's).
export async function openBrowser({args = []} = {}) {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is installed (scripts/install-deps)`);
  const browser = await chromium.launch({executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...args]});
  const context = await browser.newContext({viewport: {width: 1280, height: 800}});
  const problems = [];
  let closing = false;
  browser.on('disconnected', () => {
    if (!closing) problems.push('the browser ended while its tests ran (its log is printed with the failure)');
  });
  context.on('page', (page) => {
    page.on('console', (message) => {
      // The address says which file a "Failed to load resource" was about.
      if (message.type() === 'error') problems.push(`${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  });
  const opened = {
    context,
    problems,
    newPage: () => context.newPage(),
    close: () => {
      closing = true;
      running.browsers.delete(opened);
      return browser.close();
    },
  };
  running.browsers.add(opened);
  return opened;
}

// Notes, in every page of the browser opened after it, the moment each of
// the host's events reaches the page, before the page handles it: a rule
// about how soon the page shows a change is the page's from there, whatever
// the host took to announce it.
export async function noteEventArrivals(browser) {
  await browser.context.addInitScript(() => {
    const Native = globalThis.EventSource;
    const arrivals = (globalThis.qivEventArrivals = []);
    globalThis.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (message) => {
          try {
            const event = JSON.parse(message.data);
            arrivals.push({ms: Date.now(), kind: event?.kind, type: event?.event?.type, name: event?.name, payload: event?.payload});
          } catch {
            // Not an event the page reads either.
          }
        });
      }
    };
  });
}

// Makes the host's events reach the pages of the browser opened after it
// late, as on a loaded machine: an event of `kind` and every one after it
// until `ms` have passed are held back, then handed on in their order
// (`qivLateEvents` in the page counts those handed on).
export async function delayEvents(browser, kind, ms) {
  await browser.context.addInitScript(
    ([kind, ms]) => {
      const Native = globalThis.EventSource;
      globalThis.EventSource = class extends Native {
        set onmessage(handle) {
          let held = [];
          let timer = null;
          const release = () => {
            timer = null;
            const due = held;
            held = [];
            for (const message of due) handle(message);
            globalThis.qivLateEvents = (globalThis.qivLateEvents ?? 0) + due.length;
          };
          super.onmessage = (message) => {
            if (timer === null) {
              let late = false;
              try {
                late = JSON.parse(message.data)?.kind === kind;
              } catch {
                // Not an event the page reads either.
              }
              if (!late) {
                handle(message);
                return;
              }
              timer = setTimeout(release, ms);
            }
            held.push(message);
          };
        }
      };
    },
    [kind, ms],
  );
}

// When the first event of `kind` (and, given, of orchestrator event `type`)
// reached the page, or undefined.
export async function eventArrivedMs(page, kind, type) {
  return page.evaluate(
    ([kind, type]) => globalThis.qivEventArrivals?.find((one) => one.kind === kind && (type === null || one.type === type))?.ms,
    [kind, type ?? null],
  );
}

export async function openWorkspace(browser, address) {
  const page = await browser.newPage();
  await page.goto(address);
  await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
  return page;
}

// The processes whose HOME is `root` or a folder in it: a program started
// on that root and whatever it started, in its process group or out of it.
export function processesUnder(root) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1');
    } catch {
      continue;  // gone meanwhile, or another user's
    }
    const home = environ.split('\0').find((entry) => entry.startsWith('HOME='))?.slice('HOME='.length);
    if (home === root || home?.startsWith(`${root}/`)) found.push(Number(pid));
  }
  return found;
}

// Problems found in several places, each kept once with the places where
// it shows.
export class Findings {
  constructor() {
    this.places = new Map();
  }

  note(place, problems) {
    for (const problem of problems) this.places.set(problem, [...(this.places.get(problem) ?? []), place]);
  }

  lines() {
    return [...this.places].map(([problem, places]) => `${problem} (${places.join(', ')})`);
  }
}

// Shows each view of the view bar in turn, the Automations view with its
// first automation open (a project filled by delegateAndRun has one with a
// run), then the Models and Plugins views over the chat (closed again with
// Esc), and notes in `findings`, under `place` and the view's name, what
// `check()` finds in each once it shows what it read from the host.
export async function checkEveryView(page, findings, place, check) {
  const settled = async (view) => {
    await page.waitForTimeout(300);
    findings.note(`${place} ${view}`, await check());
  };
  const views = await page.locator('#view-bar .view-link').evaluateAll((links) => links.map((link) => link.dataset.view));
  for (const view of views) {
    await page.click(`#view-bar .view-link[data-view="${view}"]`);
    // The address's change reaches the page's router a moment after the click.
    await page.locator(`body[data-view="${view}"]`).waitFor({timeout: WAIT_MS});
    if (view === 'automations') {
      await page.locator('.automation-list .automation-open').first().click();
      await page.locator('.automation-run-id').first().waitFor({timeout: WAIT_MS});
    }
    await settled(view);
  }
  await page.click('#view-bar .view-link[data-view="chat"]');
  for (const panel of ['models', 'plugins']) {
    await page.click(`#${panel}-open`);
    await page.locator(`#${panel}`).waitFor({timeout: WAIT_MS});
    await settled(panel);
    await page.keyboard.press('Escape');
    await page.locator(`#${panel}`).waitFor({state: 'hidden', timeout: WAIT_MS});
  }
}

// What overflows in the page as it stands (or in the part of it `within`
// selects), one line each: an element's text wider than the element (unless
// it is cut with an ellipsis and whole on hover), a placeholder cut off
// (unless `placeholders` is false), or anything out of its column.
// Evaluated in the page.
export function overflowing({within = 'body', placeholders = true} = {}) {
  const REGIONS = '#chat, #side-panel, #chats, .topbar, #models, #plugins';
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  const canvas = document.createElement('canvas').getContext('2d');
  const problems = [];
  for (const el of document.querySelectorAll(`${within} *`)) {
    if (!el.checkVisibility({visibilityProperty: true})) continue;
    const style = getComputedStyle(el);
    const text = [...el.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.data.trim() !== '');
    const placeholder = placeholders && el.matches('input[placeholder]:placeholder-shown, textarea[placeholder]:placeholder-shown');
    if (!text && !placeholder) continue;
    const said = `${name(el)} "${(el.textContent || el.placeholder || '').trim().slice(0, 40)}"`;
    if (placeholder) {
      canvas.font = style.font;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const needs = canvas.measureText(el.placeholder).width;
      if (needs > room + 1) problems.push(`placeholder cut: ${said} (${Math.ceil(needs)} > ${room})`);
    } else if (style.display !== 'inline' && el.scrollWidth > el.clientWidth + 1) {
      const cut = style.textOverflow === 'ellipsis' && el.getAttribute('title');
      if (!cut) problems.push(`text wider than its box: ${said} (${el.scrollWidth} > ${el.clientWidth})`);
    }
    const region = el.closest(REGIONS);
    if (region && region !== el) {
      const r = el.getBoundingClientRect();
      const g = region.getBoundingClientRect();
      if (r.right > g.right + 1 || r.left < g.left - 1) problems.push(`out of ${name(region)}: ${said}`);
    }
  }
  return problems;
}

export const openSettings = (page) => page.click('#view-bar a[data-view="settings"]');

// Makes a code of the kind in the shown Settings view (Devices › Add a
// device); the code and the sentences shown with it.
export async function makeCode(page, kind) {
  await page.selectOption('#device-kind', kind);
  await page.click('#device-code-make');
  await page.locator('#device-code:not([hidden]) .pairing-code').waitFor({timeout: WAIT_MS});
  return {
    code: await page.textContent('#device-code .pairing-code'),
    shown: await page.textContent('#device-code'),
  };
}

// The kinds of the Browser view's operations (browser_snapshot, ...) that
// `page` sends from now on, in order, as the array it fills.
export function browserAsks(page) {
  const asked = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/rpc')) return;
    const kind = JSON.parse(request.postData() ?? '{}').params?.operation?.kind;
    if (typeof kind === 'string' && kind.startsWith('browser_')) asked.push(kind);
  });
  return asked;
}

// A one-time code for a browser, made by the token command on the home of
// `saved` (a startSavedRuntime) as the person makes one there: the session it
// signs in is the person's own page.
export function browserCode(saved) {
  const env = {...process.env, HOME: saved.root, QIV_DEVIRIR_HOME: path.join(saved.root, 'store'), QIV_PUBLIC_URL: undefined};
  const made = spawnSync(process.env.QIV_DESKTOP, ['token', 'pair', 'desk'], {env, encoding: 'utf8'});
  assert.equal(made.status, 0, made.stderr);
  return made.stdout.split('\n')[0].trim();
}

// A page of `browser` at the sign-in form of `origin`, after it sent the code.
export async function signInWith(browser, origin, code, name) {
  const page = await browser.newPage();
  await page.goto(origin);
  await page.locator('#signin:not([hidden])').waitFor({timeout: WAIT_MS});
  await page.fill('#signin-code', code);
  await page.fill('#signin-name', name);
  await page.click('#signin-form button[type="submit"]');
  return page;
}

export async function sendMessage(page, text) {
  await page.fill('#input', text);
  await page.press('#input', 'Enter');
}


// Sends `message` to the chat, whose agent is scripted to make a schedule,
// and answers the project's schedules once there is one. Making a schedule
// is a change the person may be asked about: such a question is allowed.
export async function scheduleFromChat(page, program, message) {
  await sendMessage(page, message);
  const ref = await currentRef(program, 'project');
  const deadline = Date.now() + WAIT_MS;
  let listed = [];
  while (Date.now() < deadline) {
    listed = await program.call('resource', {ref, operation: {kind: 'schedules', input: {}}});
    if (listed.length > 0) break;
    const allow = page.locator('.approval-card button', {hasText: 'Allow once'});
    if (await allow.count()) await allow.first().click();
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(listed.length, 1, `no schedule was made; the chat shows: ${await page.locator('#transcript').textContent()}`);
  return listed;
}

// One program and one browser for the tests of a describe block.
export function programAndBrowser({script, delayMs, model, prepare}) {
  const run = {};
  before(async () => {
    run.program = await startProgram({script: script(), delayMs, model});
    if (prepare) await prepare(run.program);
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });
  return run;
}


// A screenshot against its reference in the repository: at most 1% of the
// pixels may differ. QIV_PAGE_UPDATE_REFERENCE=1 writes the reference instead.
export function compareWithReference(shot, reference) {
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
