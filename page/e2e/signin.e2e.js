// The QIV account in the Models panel, in Chromium against the real program
// (under scripts/keyring-session, so the saved sign-in lands in a keyring of
// its own): the account service is the loopback OpenID Connect issuer of
// qiv/testing, and the browser a stand-in `xdg-open` on PATH that follows the
// sign-in address with curl, through the program's loopback receiver, to the
// service's page. Signing in shows the e-mail, names this computer once and
// keeps the sign-in in the keyring; signing out leaves nothing behind.
// Signed in, Copy to Cloud sends the open project to the cloud runtime, and
// Open in the Cloud, offered only where the account has a cloud runtime,
// reaches it and says why this program cannot show it.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  WAIT_MS,
  closedAddress,
  currentRef,
  demoScript,
  noteEventArrivals,
  openBrowser,
  openWorkspace,
  scriptedTool,
  startProgram,
  temporaryFolder,
} from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const ISSUER = path.join(here, '..', '..', 'qiv', 'testing', 'fake_google', 'fake_google.py');

// The issuer on a port of its own; its origin is the first line it prints.
async function startIssuer() {
  const child = spawn('/usr/bin/python3', [ISSUER], {stdio: ['ignore', 'pipe', 'inherit']});
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the issuer printed no origin')), WAIT_MS);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(line.trim());
      }
    });
  });
  return {
    origin,
    async seen() {
      return (await fetch(`${origin}/seen`)).json();
    },
    stop() {
      child.kill('SIGTERM');
    },
  };
}

async function waitFor(check, what) {
  const until = Date.now() + WAIT_MS;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

function keyringValue(name) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'qiv', 'account', name], {encoding: 'utf8'});
  } catch {
    return '';
  }
}

describe('QIV account', () => {
  const run = {};
  before(async () => {
    run.issuer = await startIssuer();
    run.bin = temporaryFolder('qiv-browser-');
    run.landed = path.join(run.bin, 'landed');
    scriptedTool(
      run.bin,
      'xdg-open',
      `curl -s -L -o /dev/null -w '%{url_effective}' "$1" > "${run.landed}.part" && mv "${run.landed}.part" "${run.landed}"`,
    );
    run.browser = await openBrowser();
    // The events as they reach the page, extension events with their payloads.
    await noteEventArrivals(run.browser);
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {
        PATH: `${run.bin}:${process.env.PATH}`,
        QIV_ACCOUNT_URL: `${run.issuer.origin}/`,
        QIV_API_AUDIENCE: 'https://api.example',
        QIV_CLOUD_API_URL: await closedAddress(),
        COMPUTERNAME: 'Studio',
      },
    });
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.issuer?.stop();
    if (run.bin) fs.rmSync(run.bin, {recursive: true, force: true});
  });

  test('signs in through the browser and out again from the Models panel', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const state = page.locator('#account-state');
    await state.filter({hasText: 'Not signed in'}).waitFor({timeout: WAIT_MS});

    await page.click('#account-sign-in');
    await state.filter({hasText: 'Signed in as person@example.com'}).waitFor({timeout: WAIT_MS});
    const signedIn = await waitFor(
      () => page.evaluate(() => globalThis.qivEventArrivals.find((event) => event.kind === 'ext' && event.name === 'devirir:account')),
      'the sign-in event',
    );
    assert.equal(signedIn.payload.state, 'signed_in');
    assert.equal(signedIn.payload.profile.email, 'person@example.com');
    assert.equal(signedIn.payload.waiting, false);
    assert.equal(signedIn.payload.error, null);
    const landed = await waitFor(() => fs.existsSync(run.landed) && fs.readFileSync(run.landed, 'utf8'), 'the browser');
    assert.equal(landed, `${run.issuer.origin}/signed-in`);
    const seen = await run.issuer.seen();
    assert.equal(seen.computer.length, 1, 'the computer is named once');
    assert.equal(seen.computer[0].body.name, 'Studio');
    const saved = JSON.parse(keyringValue(`account:${run.issuer.origin}`));
    assert.equal(saved.profile.email, 'person@example.com');
    // The cloud is out of reach here: the key check says so.
    await page.locator('#account-status').filter({hasText: 'QIV Cloud could not be reached'}).waitFor({timeout: WAIT_MS});

    await page.click('#account-sign-out');
    await state.filter({hasText: 'Not signed in'}).waitFor({timeout: WAIT_MS});
    assert.equal(keyringValue(`account:${run.issuer.origin}`), '');
    assert.equal((await run.issuer.seen()).revoke.length, 1, 'the refresh token is revoked');
    await page.close();
  });
});

// A loopback server whose `handler(request, body)` answers [status, JSON].
const listen = (handler) =>
  new Promise((resolve) => {
    const server = http.createServer(async (request, response) => {
      let body = '';
      for await (const chunk of request) body += chunk;
      const [status, answer] = handler(request, body);
      response.writeHead(status, {'Content-Type': 'application/json'});
      response.end(JSON.stringify(answer));
    });
    server.listen(0, '127.0.0.1', () => resolve({server, origin: `http://127.0.0.1:${server.address().port}`}));
  });

// For the tests of a describe block: the issuer, a stand-in browser that
// follows each address it is given, the cloud API as a loopback stand-in
// answering through `cloud(request, body)`, and the program that signs in
// to them. `first` starts what the cloud's answers name, before it.
function signedInWithCloud(run, cloud, first = async () => {}) {
  before(async () => {
    run.issuer = await startIssuer();
    run.bin = temporaryFolder('qiv-browser-');
    scriptedTool(run.bin, 'xdg-open', 'curl -s -L -o /dev/null "$1"');
    await first();
    run.cloud = await listen(cloud);
    run.browser = await openBrowser();
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {
        PATH: `${run.bin}:${process.env.PATH}`,
        QIV_ACCOUNT_URL: `${run.issuer.origin}/`,
        QIV_API_AUDIENCE: 'https://api.example',
        QIV_CLOUD_API_URL: run.cloud.origin,
        COMPUTERNAME: 'Studio',
      },
    });
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.issuer?.stop();
    run.runtime?.server.close();
    run.cloud?.server.close();
    if (run.bin) fs.rmSync(run.bin, {recursive: true, force: true});
  });
}

// Copy to Cloud from the same panel, signed in: the cloud API is a loopback
// stand-in whose runtime start names a stand-in runtime, which answers the
// upload calls as a runtime does and keeps what came.
describe('Copy to Cloud', () => {
  const run = {calls: []};
  signedInWithCloud(
    run,
    (request) => {
      const route = `${request.method} ${request.url}`;
      if (route === 'GET /v1/runtime') return [200, {state: 'started'}];
      if (route === 'POST /v1/runtime/start') return [200, {url: run.runtime.origin}];
      if (route === 'POST /v1/runtime/tokens') return [200, {token: 'rt-page'}];
      if (route === 'GET /v1/keys') return [200, {keys: []}];
      if (route === 'POST /v1/keys') return [200, {id: 'k1', key: 'sk-page'}];
      return [404, {error: {code: 'not_found', message: 'Not here.'}}];
    },
    async () => {
      run.runtime = await listen((request, body) => {
        const call = JSON.parse(body);
        run.calls.push({...call, authorization: request.headers.authorization});
        if (call.method === 'upload_project_finish') return [200, {ok: true, result: {id: 'p-1', name: call.params.name}}];
        return [200, {ok: true, result: {written: 0}}];
      });
    },
  );

  test('copies the open project into the cloud runtime and dismisses the status', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    assert.equal(await page.locator('#cloud-copy').isVisible(), false, 'signed out, there is nothing to copy to');
    await page.click('#account-sign-in');
    await page.locator('#account-state').filter({hasText: 'Signed in as person@example.com'}).waitFor({timeout: WAIT_MS});

    await page.click('#cloud-copy');
    const status = page.locator('#cloud-copy-status');
    await status.filter({hasText: 'is in the cloud.'}).waitFor({timeout: WAIT_MS});
    const methods = run.calls.map((call) => call.method);
    assert.equal(methods[0], 'upload_project_parts');
    assert.deepEqual(run.calls[0].params.parts, []);
    assert.equal(methods.at(-1), 'upload_project_finish');
    assert.equal(run.calls[0].authorization, 'Bearer rt-page');
    assert.equal(await status.textContent(), `\u201c${run.calls.at(-1).params.name}\u201d is in the cloud.`);
    assert.equal(await page.locator('#cloud-copy-stop').isVisible(), false);

    await page.click('#cloud-copy-clear');
    await page.waitForFunction(() => document.querySelector('#cloud-copy-status').textContent === '', null, {timeout: WAIT_MS});
    assert.equal(await page.locator('#cloud-copy-clear').isVisible(), false);
    await page.close();
  });

  // The desktop offers no cloud runtime of its own accord: its place answers
  // none, and the page offers no opening. A place that has one (given here on
  // its way to the page) offers it, and the opening reaches the runtime; a
  // program serving browsers has no window to show it in, which it says.
  test('offers Open in the Cloud only where a cloud runtime is offered, and says why it cannot open here', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    await page.locator('#account-state').filter({hasText: 'Signed in as person@example.com'}).waitFor({timeout: WAIT_MS});
    await page.locator('#cloud-copy').waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#cloud-open').isVisible(), false, 'no cloud runtime is offered here');
    await page.close();

    const offered = await run.browser.newPage();
    await offered.route('**/rpc', async (route) => {
      const asked = route.request().postDataJSON();
      if (asked?.method !== 'ext' || asked.params?.name !== 'devirir.cloud_place') return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      envelope.result = {...envelope.result, available: true, state: 'started'};
      return route.fulfill({response, json: envelope});
    });
    await offered.goto(run.program.address);
    await offered.click('#models-open');
    await offered.locator('#cloud-open').waitFor({timeout: WAIT_MS});
    const project = (await currentRef(run.program, 'project')).location.project;
    run.calls.length = 0;
    await offered.click('#cloud-open');
    await offered.locator('#cloud-copy-status', {hasText: 'The cloud is not answering. Try again in a moment.'}).waitFor({timeout: WAIT_MS});
    // After the start's own look at the runtime: the project, then the greeting
    // that comes before the window would be sent there.
    assert.deepEqual(
      run.calls.slice(-2).map(({method, params, authorization}) => [method, params, authorization]),
      [
        ['open_project', {id: project}, 'Bearer rt-page'],
        ['hello', {}, 'Bearer rt-page'],
      ],
    );
    // The refusal leaves the panel as it was.
    assert.equal(await offered.locator('#cloud-open').isEnabled(), true);
    assert.equal(await offered.locator('#cloud-copy').isEnabled(), true);
    await offered.close();
  });
});

// Settings › Integrations, signed out and then signed in: the cloud API is a
// loopback stand-in with a catalog of two offers, where opening an offer's
// connection link (the stand-in browser follows it) connects it.
describe('Integrations of the QIV Account in Settings', () => {
  const run = {seen: [], connections: []};
  const OFFERS = [
    {id: 'calendar', name: 'Team calendar'},
    {id: 'tracker', name: 'Issue tracker'},
  ];
  signedInWithCloud(run, (request, body) => {
    const route = `${request.method} ${request.url}`;
    run.seen.push(route);
    if (route === 'GET /v1/plugins/catalog') return [200, {offers: OFFERS}];
    if (route === 'GET /v1/plugins/connections') return [200, {connections: run.connections}];
    if (route === 'POST /v1/plugins/connections') {
      const {offer} = JSON.parse(body);
      // The tracker's connection link is missing from the answer.
      return [200, offer === 'calendar' ? {openUrl: `${run.cloud.origin}/connect/${offer}`} : {}];
    }
    if (route === 'GET /connect/calendar') {
      run.connections.push({id: 'c/calendar', name: 'Team calendar'});
      return [200, {}];
    }
    if (route === 'DELETE /v1/plugins/connections/c%2Fcalendar') {
      run.connections = run.connections.filter((one) => one.id !== 'c/calendar');
      return [200, {}];
    }
    if (route === 'GET /v1/keys') return [200, {keys: []}];
    if (route === 'POST /v1/keys') return [200, {id: 'k1', key: 'sk-page'}];
    return [404, {error: {code: 'not_found', message: 'Not here.'}}];
  });

  test('lists the offers once signed in, connects one in the browser, removes it, and says why when it cannot', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const openSettings = () => page.click('#view-bar a[data-view="settings"]');
    const status = page.locator('#cloud-integrations-status');
    const offers = page.locator('#cloud-offers .cloud-offer-name');
    const connections = page.locator('#cloud-connections .cloud-connection-name');

    // Signed out: the cloud's refusal, said once, and nothing listed.
    let refusal = '';
    try {
      await run.program.call('ext', {name: 'devirir.plugins_catalog', params: {}});
    } catch (error) {
      refusal = error.message;
    }
    assert.ok(refusal, 'signed out, the catalog is refused');
    await openSettings();
    await status.filter({hasText: refusal}).waitFor({timeout: WAIT_MS});
    assert.equal(await status.textContent(), refusal);
    assert.equal(await offers.count(), 0);

    await page.click('#models-open');
    await page.click('#account-sign-in');
    await page.locator('#account-state').filter({hasText: 'Signed in as person@example.com'}).waitFor({timeout: WAIT_MS});
    // Signing in read the integrations again behind the panel, which closes the way it opened.
    await page.click('#models-open');

    await openSettings();
    await offers.first().waitFor({timeout: WAIT_MS});
    assert.deepEqual(await offers.allTextContents(), ['Team calendar', 'Issue tracker']);
    assert.deepEqual(await page.locator('#cloud-connections li').allTextContents(), ['None yet.']);
    assert.equal(await status.textContent(), '');

    await page.locator('#cloud-offers .cloud-offer[data-id="calendar"] .cloud-offer-connect').click();
    await status.filter({hasText: 'Finish connecting Team calendar in your browser, then Refresh.'}).waitFor({timeout: WAIT_MS});
    await waitFor(() => run.seen.includes('GET /connect/calendar'), 'the browser at the connection link');
    assert.ok(run.seen.includes('POST /v1/plugins/connections'));
    await page.click('#cloud-integrations-refresh');
    await connections.filter({hasText: 'Team calendar'}).waitFor({timeout: WAIT_MS});

    await page.locator('#cloud-offers .cloud-offer[data-id="tracker"] .cloud-offer-connect').click();
    await status.filter({hasText: 'QIV Cloud did not return a connection link.'}).waitFor({timeout: WAIT_MS});

    await page.locator('#cloud-connections .cloud-connection[data-id="c/calendar"] .cloud-connection-remove').click();
    await page.locator('#cloud-connections li', {hasText: 'None yet.'}).waitFor({timeout: WAIT_MS});
    assert.ok(run.seen.includes('DELETE /v1/plugins/connections/c%2Fcalendar'), 'the connection id is one path segment');
    assert.equal(await status.textContent(), '');

    await page.click('#models-open');
    await page.click('#account-sign-out');
    await page.locator('#account-state').filter({hasText: 'Not signed in'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
    await page.close();
  });
});
