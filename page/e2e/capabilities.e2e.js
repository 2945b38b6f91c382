// The Capabilities view against a loopback stand-in for Google's OAuth
// endpoints: Connect opens the sign-in in a new tab, which comes back to the
// program's receiver; Mail then reads ready with the account's e-mail, and
// Disconnect revokes the token at the stand-in. Without a client id Mail
// and Calendar cannot be connected.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';

import {WAIT_MS, demoScript, openBrowser, openWorkspace, startProgram} from './support.js';

const EMAIL = 'person@example.com';

function base64url(text) {
  return Buffer.from(text).toString('base64url');
}

// The authorization endpoint sends the browser straight back with a code;
// the token endpoint checks the PKCE verifier against the challenge it was
// shown; the revocation endpoint notes the token.
async function fakeGoogle() {
  const seen = {challenges: new Map(), revoked: [], tokenForms: []};
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    if (request.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') {
      const code = `code-${seen.challenges.size + 1}`;
      seen.challenges.set(code, url.searchParams.get('code_challenge'));
      const back = new URL(url.searchParams.get('redirect_uri'));
      back.searchParams.set('code', code);
      back.searchParams.set('state', url.searchParams.get('state'));
      response.writeHead(302, {location: back.href}).end();
      return;
    }
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      const form = new URLSearchParams(body);
      if (url.pathname === '/token') {
        seen.tokenForms.push(form);
        const challenge = crypto.createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
        if (seen.challenges.get(form.get('code')) !== challenge) {
          response.writeHead(400, {'content-type': 'application/json'}).end('{"error":"invalid_grant"}');
          return;
        }
        const idToken = `${base64url('{"alg":"none"}')}.${base64url(JSON.stringify({sub: '1077', email: EMAIL}))}.`;
        response.writeHead(200, {'content-type': 'application/json'}).end(
          JSON.stringify({access_token: 'at', refresh_token: 'rt-page', expires_in: 3599, id_token: idToken,
                          scope: 'openid email https://www.googleapis.com/auth/gmail.send'}));
        return;
      }
      if (url.pathname === '/revoke') {
        seen.revoked.push(form.get('token'));
        response.writeHead(200).end('{}');
        return;
      }
      response.writeHead(404).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close()};
}

// The view is opened from the Plugins view, whose place it takes.
async function openCapabilities(page) {
  await page.click('#plugins-open');
  await page.click('#capabilities-open');
  assert.equal(await page.locator('#plugins').isVisible(), false);
}

async function rowState(page, id) {
  return page.locator(`#capability-rows li[data-capability="${id}"]`).getAttribute('data-state');
}

// Reopens the view until the row reads `state` (the sign-in ends in the
// background).
async function waitForState(page, id, state) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    await page.locator('#capabilities .panel-close').click();
    await openCapabilities(page);
    await page.locator(`#capability-rows li[data-capability="${id}"]`).waitFor({timeout: WAIT_MS});
    if ((await rowState(page, id)) === state) return;
    assert.ok(Date.now() < deadline, `${id} never read ${state}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

describe('capabilities', () => {
  const run = {};
  before(async () => {
    run.google = await fakeGoogle();
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {QIV_GOOGLE_CLIENT_ID: 'page-client.apps', QIV_GOOGLE_OAUTH_ORIGIN: run.google.origin},
    });
    run.bare = await startProgram({script: demoScript, delayMs: 0, env: {QIV_GOOGLE_CLIENT_ID: ''}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    await run.bare?.stop();
    run.google?.close();
  });

  test('Connect signs in through a new tab, and Disconnect revokes at the provider', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await openCapabilities(page);
    const mail = page.locator('#capability-rows li[data-capability="mail"]');
    await mail.waitFor({timeout: WAIT_MS});
    assert.equal(await rowState(page, 'mail'), 'connect');
    assert.equal(await rowState(page, 'calendar'), 'connect');
    assert.equal(await mail.locator('.capability-label').textContent(), 'Mail');
    assert.equal(await mail.locator('.capability-says').textContent(), 'send email from your account');

    const tabOpened = run.browser.context.waitForEvent('page', {timeout: WAIT_MS});
    await mail.locator('button', {hasText: 'Connect'}).click();
    const tab = await tabOpened;
    await tab.waitForLoadState('load', {timeout: WAIT_MS});
    await tab.locator('p', {hasText: 'Connected. You can close this tab and go back to QIV.'}).waitFor({timeout: WAIT_MS});
    assert.equal(run.google.seen.tokenForms.at(-1).get('client_id'), 'page-client.apps');
    await tab.close();

    await waitForState(page, 'mail', 'ready');
    assert.equal(await page.locator('#capability-rows li[data-capability="mail"] .capability-account').textContent(), EMAIL);
    assert.equal(await rowState(page, 'calendar'), 'connect');

    await page.locator('#capability-rows li[data-capability="mail"] button', {hasText: 'Disconnect'}).click();
    await page.locator('#capabilities-status', {hasText: `Disconnected ${EMAIL}.`}).waitFor({timeout: WAIT_MS});
    await page.locator('#capability-rows li[data-capability="mail"][data-state="connect"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.google.seen.revoked, ['rt-page']);
    // The sign-in tab asks for its icon after the receiver has closed.
    assert.deepEqual(run.browser.problems.filter((problem) => !problem.endsWith('/favicon.ico)')), []);
  });

  test('without a client id Mail and Calendar cannot be connected', async () => {
    const page = await openWorkspace(run.browser, run.bare.address);
    await openCapabilities(page);
    for (const id of ['mail', 'calendar']) {
      const row = page.locator(`#capability-rows li[data-capability="${id}"]`);
      await row.waitFor({timeout: WAIT_MS});
      assert.equal(await rowState(page, id), 'unavailable');
      assert.equal(await row.locator('.capability-why').textContent(), 'this build of QIV cannot sign in to Google yet');
      assert.equal(await row.locator('button').count(), 0);
    }
  });
});
