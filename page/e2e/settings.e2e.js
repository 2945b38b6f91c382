// Settings › Devices › Add a device in Chromium against a runtime served with
// saved tokens: a code made there is redeemed by a second client (a second
// browser at the sign-in form, a phone's pairing request), the device is
// listed and signed out; a code of the other kind is refused in words and
// still pairs its own kind; a sign-in link printed by `token link` signs a
// browser in when opened.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import path from 'node:path';

import {
  WAIT_MS,
  demoScript,
  makeCode,
  openBrowser,
  openSettings,
  openWorkspace,
  signInWith,
  startProgram,
  startSavedRuntime,
} from './support.js';

// A phone's pairing request: its status and answer.
async function pairPhone(origin, code) {
  const response = await fetch(`${origin}/client/v1/pair`, {
    method: 'POST',
    headers: {'content-type': 'application/json'},
    body: JSON.stringify({code, deviceName: 'Pixel', installationNonce: 'n-1'}),
  });
  return {status: response.status, answer: await response.json()};
}

describe('Settings › Devices', () => {
  const run = {};
  before(async () => {
    run.saved = await startSavedRuntime();
    run.browser = await openBrowser();
    run.other = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.other?.close();
    await run.saved?.stop();
  });

  test('a code made for each kind pairs that kind only, is listed and signed out', async () => {
    const {saved} = run;
    const page = await openWorkspace(run.browser, saved.address);
    await openSettings(page);

    // A phone's code: shown once with its expiry; a browser is told it is
    // the phone's, and the phone still pairs with it.
    const phone = await makeCode(page, 'phone');
    assert.match(phone.code, /^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$/);
    assert.match(phone.shown, /Enter this code in QIV mobile\./);
    assert.match(phone.shown, /It works until .+ \(10 minutes\)\./);
    const refused = await signInWith(run.other, saved.origin, phone.code, 'Kitchen laptop');
    await refused.locator('#signin-message', {hasText: 'That code is for the phone app.'}).waitFor({timeout: WAIT_MS});
    const paired = await pairPhone(saved.origin, phone.code);
    assert.equal(paired.status, 200, JSON.stringify(paired.answer));
    const credential = paired.answer.credential;
    const again = await pairPhone(saved.origin, phone.code);
    assert.equal(again.answer.display, 'That pairing code is no longer valid. Make a new one in QIV.');

    // Listed when Settings is shown again; the code is not shown again.
    await page.click('#view-bar a[data-view="chat"]');
    await openSettings(page);
    assert.equal(await page.isHidden('#device-code'), true);
    const phoneRow = page.locator('#device-rows li.signed-in', {hasText: 'Pixel'});
    await phoneRow.waitFor({timeout: WAIT_MS});
    const hello = () => fetch(`${saved.origin}/client/v1/hello`, {headers: {authorization: `Bearer ${credential}`}});
    assert.equal((await hello()).status, 200);
    await phoneRow.locator('button', {hasText: 'Sign out'}).click();
    await phoneRow.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal((await hello()).status, 401);

    // A browser's code: the phone is told it is a browser's, then the second
    // browser signs in with it; a spent code is refused in a sentence.
    const laptop = await makeCode(page, 'browser');
    assert.match(laptop.shown, new RegExp(`Open ${saved.origin} in the other browser and enter this code\\.`));
    const wrong = await pairPhone(saved.origin, laptop.code);
    assert.equal(wrong.status, 401);
    assert.equal(wrong.answer.display,
      'That code is for a browser or another computer. Make one for a phone in QIV: Settings › Devices › Add a device.');
    await refused.fill('#signin-code', phone.code);
    await refused.click('#signin-form button[type="submit"]');
    await refused.locator('#signin-message', {hasText: 'That code or link did not work: it was used already, it ran out or it was mistyped.'})
      .waitFor({timeout: WAIT_MS});
    await refused.fill('#signin-code', laptop.code);
    await refused.click('#signin-form button[type="submit"]');
    await refused.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});

    await page.click('#view-bar a[data-view="chat"]');
    await openSettings(page);
    const laptopRow = page.locator('#device-rows li.signed-in', {hasText: 'Kitchen laptop'});
    await laptopRow.waitFor({timeout: WAIT_MS});
    const rpc = () => refused.evaluate(async () => (await fetch('/rpc', {method: 'POST', body: '{"method":"hello"}'})).status);
    assert.equal(await rpc(), 200);
    await laptopRow.locator('button', {hasText: 'Sign out'}).click();
    await laptopRow.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await rpc(), 401);

    // Another computer's code is a browser's, said for the other computer.
    const computer = await makeCode(page, 'computer');
    assert.match(computer.shown, new RegExp(`add a computer by the address ${saved.origin} and this code\\.`));
    assert.deepEqual(run.browser.problems, []);
    await refused.close();
    await page.close();
  });

  test('a page where no code can be made says where codes are made', async () => {
    // The one-time token in the address signs the page in, but such a
    // runtime keeps no codes.
    const program = await startProgram({script: demoScript, delayMs: 0});
    try {
      const page = await openWorkspace(run.browser, program.address);
      const problems = run.browser.problems.length;
      await openSettings(page);
      await page.click('#device-code-make');
      await page.locator('#add-device-status', {hasText: 'This runtime makes pairing codes only when it is served with saved tokens'})
        .waitFor({timeout: WAIT_MS});
      assert.equal(await page.isHidden('#device-code'), true);
      // Said without asking the runtime for a code it cannot make.
      assert.deepEqual(run.browser.problems.slice(problems), []);
      await page.close();
    } finally {
      await program.stop();
    }
  });

  test('a link printed by token link signs a browser in when opened, once', async () => {
    const {saved} = run;
    const made = spawnSync(process.env.QIV_DESKTOP, ['token', 'link', 'tablet'], {
      env: {...process.env, HOME: saved.root, QIV_DEVIRIR_HOME: path.join(saved.root, 'store'), QIV_PUBLIC_URL: 'https://q.example'},
      encoding: 'utf8',
    });
    assert.equal(made.status, 0, made.stderr);
    const [address, blank, words] = made.stdout.split('\n');
    assert.match(address, /^https:\/\/q\.example\/#link=qivl_[0-9a-f]{64}$/);
    assert.equal(blank, '');
    assert.equal(words, 'Open this link in a browser within 2 minutes.');
    const here = address.replace('https://q.example', saved.origin);

    const page = await run.other.newPage();
    await page.goto(here);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    assert.equal(new URL(page.url()).hash, '', 'the link leaves the address');
    const hello = await page.evaluate(async () => (await fetch('/rpc', {method: 'POST', body: '{"method":"hello"}'})).status);
    assert.equal(hello, 200);
    await page.close();

    // Opened again, in a browser not signed in, it is spent.
    const fresh = await openBrowser();
    try {
      const second = await fresh.newPage();
      await second.goto(here);
      await second.locator('#signin-message', {hasText: 'That code or link did not work'}).waitFor({timeout: WAIT_MS});
    } finally {
      await fresh.close();
    }
  });
});
