// The Capabilities view against a loopback stand-in for Google's OAuth
// endpoints: Connect opens the sign-in in a new tab, which comes back to the
// program's receiver; Mail then reads ready with the account's e-mail, and
// Disconnect revokes the token at the stand-in. Without a client id Mail
// and Calendar cannot be connected.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {fileURLToPath} from 'node:url';

import {
  WAIT_MS, demoScript, openBrowser, openWorkspace, scriptedTool, sendMessage, startProgram, temporaryFolder, writeScript,
} from './support.js';

const EMAIL = 'person@example.com';

// Google's stand-in (qiv/testing/fake_google): oauthlib's authorization
// server with PKCE, which sends the browser straight back with a code, checks
// the verifier at the token endpoint and notes what is revoked.
async function fakeGoogle() {
  const script = fileURLToPath(new URL('../../qiv/testing/fake_google/fake_google.py', import.meta.url));
  const child = spawn('/usr/bin/python3', [script], {stdio: ['ignore', 'pipe', 'inherit']});
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve(out.split('\n')[0].trim());
    });
    child.once('exit', (code) => reject(new Error(`the fake Google ended (${code}) before it listened`)));
  });
  const seen = async () => {
    const answer = await fetch(`${origin}/seen`);
    return answer.json();
  };
  const control = (modes) => fetch(`${origin}/control`, {method: 'POST', body: JSON.stringify(modes)});
  return {origin, seen, control, close: () => child.kill()};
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
    // An agent that asks for Mail, on a computer whose browser goes through
    // the sign-in at once (the system's opener is a script of the test's own).
    const tools = temporaryFolder('qiv-page-opener-');
    scriptedTool(tools, 'xdg-open', 'curl -s -L -o /dev/null "$1" &');
    run.asking = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I need to send mail.', tool_calls: [{name: 'acquire_capability', arguments: {need: 'mail'}}]},
        {content: 'Mail is connected.'},
      ]),
      delayMs: 5,
      env: {QIV_GOOGLE_CLIENT_ID: 'page-client.apps', QIV_GOOGLE_OAUTH_ORIGIN: run.google.origin,
            PATH: `${tools}:${process.env.PATH}`},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    await run.bare?.stop();
    await run.asking?.stop();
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
    await tab.close();

    // The receiver answers the tab before the program trades the code for
    // a token: the trade is read once the row says it is done.
    await waitForState(page, 'mail', 'ready');
    const exchanged = new URLSearchParams((await run.google.seen()).token.at(-1));
    assert.equal(exchanged.get('grant_type'), 'authorization_code');
    assert.equal(exchanged.get('client_id'), 'page-client.apps');
    assert.equal(await page.locator('#capability-rows li[data-capability="mail"] .capability-account').textContent(), EMAIL);
    assert.equal(await rowState(page, 'calendar'), 'connect');

    await page.locator('#capability-rows li[data-capability="mail"] button', {hasText: 'Disconnect'}).click();
    await page.locator('#capabilities-status', {hasText: `Disconnected ${EMAIL}.`}).waitFor({timeout: WAIT_MS});
    await page.locator('#capability-rows li[data-capability="mail"][data-state="connect"]').waitFor({timeout: WAIT_MS});
    const revoked = (await run.google.seen()).revoke.map((form) => new URLSearchParams(form));
    assert.equal(revoked.length, 1);
    assert.equal(revoked[0].get('client_id'), 'page-client.apps');
    assert.match(revoked[0].get('token'), /^\w{30}$/);
    // The sign-in tab asks for its icon after the receiver has closed.
    assert.deepEqual(run.browser.problems.filter((problem) => !problem.endsWith('/favicon.ico)')), []);
  });

  test('a revocation Google does not confirm is told as such', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await openCapabilities(page);
    const mail = page.locator('#capability-rows li[data-capability="mail"]');
    await mail.waitFor({timeout: WAIT_MS});
    const tabOpened = run.browser.context.waitForEvent('page', {timeout: WAIT_MS});
    await mail.locator('button', {hasText: 'Connect'}).click();
    const tab = await tabOpened;
    await tab.locator('p', {hasText: 'Connected.'}).waitFor({timeout: WAIT_MS});
    await tab.close();
    await waitForState(page, 'mail', 'ready');

    await run.google.control({revoke: 'error'});
    await page.locator('#capability-rows li[data-capability="mail"] button', {hasText: 'Disconnect'}).click();
    await page.locator('#capabilities-status', {
      hasText: `Disconnected ${EMAIL} here, but Google did not confirm that QIV's access is revoked: remove it in your Google account.`,
    }).waitFor({timeout: WAIT_MS});
    await page.locator('#capability-rows li[data-capability="mail"][data-state="connect"]').waitFor({timeout: WAIT_MS});
    await run.google.control({revoke: 'ok'});
  });

  test('/connect in the chat lists the capabilities with their marks', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/connect');
    const mail = page.locator('.block-table tr', {hasText: 'Mail'}).last();
    await mail.waitFor({timeout: WAIT_MS});
    assert.deepEqual(await mail.locator('td').allTextContents(),
      ['\u25cb', 'Mail', 'send email from your account \u00b7 /connect mail']);
    assert.match(await mail.getAttribute('class'), /runs-command/);
    const files = page.locator('.block-table tr', {hasText: 'Files'}).last();
    assert.equal(await files.locator('td').first().textContent(), '\u2713');
    assert.deepEqual(run.browser.problems.filter((problem) => !problem.endsWith('/favicon.ico)')), []);
  });

  test('an agent that asks for Mail gets the sign-in once the person agrees', async () => {
    const page = await openWorkspace(run.browser, run.asking.address);
    await page.selectOption('#mode', 'manual');
    await page.waitForSelector('body[data-mode="manual"]');
    await sendMessage(page, 'Write to my colleague');
    const card = page.locator('.approval-card');
    await card.waitFor({timeout: WAIT_MS});
    assert.match(await card.textContent(), /Connect Mail/);
    await card.locator('button[data-decision="allow_once"]', {hasText: 'Connect'}).click();
    await card.waitFor({state: 'detached', timeout: WAIT_MS});
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await openCapabilities(page);
    await waitForState(page, 'mail', 'ready');
    assert.equal(await page.locator('#capability-rows li[data-capability="mail"] .capability-account').textContent(), EMAIL);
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
    await page.locator('#capabilities .panel-close').click();
    await sendMessage(page, '/connect');
    const mail = page.locator('.block-table tr', {hasText: 'Mail'}).last();
    await mail.waitFor({timeout: WAIT_MS});
    assert.deepEqual(await mail.locator('td').allTextContents(),
      ['!', 'Mail', 'send email from your account \u00b7 this build of QIV cannot sign in to Google yet']);
  });
  // The view lies over the chat as the Models and Plugins views do, each row
  // on the view's own width with its parts apart, at a wide and a narrow size:
  // rows that say why they cannot connect, and rows with their Connect button.
  test('lies over the chat beside the side panel, its rows fitted and their words apart', async () => {
    // The sign-in tabs of the tests before ask for an icon after the receiver closed.
    const earlier = run.browser.problems.length;
    for (const program of [run.bare, run.program]) {
      const page = await openWorkspace(run.browser, program.address);
      for (const size of [{width: 1280, height: 800}, {width: 800, height: 600}]) {
        await page.setViewportSize(size);
        await openCapabilities(page);
        const view = page.locator('#capabilities');
        await view.locator('#capability-rows li[data-capability="mail"]').waitFor({timeout: WAIT_MS});
        const box = await view.boundingBox();
        const side = await page.locator('#side-panel').boundingBox();
        if (side) assert.ok(box.x + box.width <= side.x, `at ${size.width}: the view ends at ${box.x + box.width}, the side panel starts at ${side.x}`);
        assert.ok(box.y + box.height <= size.height, `at ${size.width}: the view ends below the window, at ${box.y + box.height}`);
        assert.ok(box.width >= 400, `at ${size.width}: the view is a column of ${box.width}px`);
        const laid = await view.evaluate((section) => ({
          overflow: section.scrollWidth - section.clientWidth,
          rows: [...section.querySelectorAll('.capability-row')].map((row) => {
            const parts = [...row.children].filter((part) => part.getClientRects().length > 0).map((part) => {
              const r = part.getBoundingClientRect();
              return {text: part.textContent, left: r.left, right: r.right, top: r.top, bottom: r.bottom};
            });
            const inside = row.getBoundingClientRect();
            return {id: row.dataset.capability, parts, words: row.textContent, left: inside.left, right: inside.right};
          }),
        }));
        assert.ok(laid.overflow <= 0, `at ${size.width}: the view overflows by ${laid.overflow}px`);
        assert.ok(laid.rows.length > 0);
        for (const row of laid.rows) {
          for (const part of row.parts) {
            assert.ok(part.left >= row.left - 0.5 && part.right <= row.right + 0.5, `${row.id}: "${part.text}" leaves its row`);
          }
          for (let i = 1; i < row.parts.length; i += 1) {
            const [one, next] = [row.parts[i - 1], row.parts[i]];
            const apart = next.left >= one.right + 4 || next.top >= one.bottom - 0.5;
            assert.ok(apart, `${row.id}: "${one.text}" and "${next.text}" run together`);
          }
          const says = row.parts.find((part) => part.text !== '' && part !== row.parts[0]);
          if (says) assert.ok(row.words.includes(`${row.parts[0].text} ${says.text}`), `${row.id} reads "${row.words}"`);
        }
        await view.locator('.panel-close').click();
      }
      await page.close();
    }
    assert.deepEqual(run.browser.problems.slice(earlier), []);
  });
});
