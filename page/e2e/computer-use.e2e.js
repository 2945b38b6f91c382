// The Computer's review and acknowledgement from the page: the review the
// person reads, and the acknowledgement that sends back its token with the
// person's explicit acceptance. This program has no Computer, so what
// reaches it answers that it does not use one.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {WAIT_MS, programAndBrowser, temporaryFolder, writeScript} from './support.js';

describe('the Computer review beside the computers', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  test('Review shows the block, and allowing new drafts sends its token with the acceptance', async () => {
    // On its way in the page is told the Computer is on and, at the second
    // review, what a host with a block would answer.
    let reviews = 0;
    const acknowledged = [];
    const page = await run.browser.newPage();
    await page.route('**/rpc', (route) => {
      const body = route.request().postDataJSON();
      if (body?.method === 'computer_context') {
        return route.fulfill({json: {ok: true, result: {on: true, permission: 'not_yet', permission_help: 'Turn on assistive technologies.', sample_failed: false}}});
      }
      if (body?.method === 'computer_review' && ++reviews === 2) {
        return route.fulfill({json: {ok: true, result: {app: 'Chat', kind: 'draft_present', token: 'review-token-1'}}});
      }
      if (body?.method === 'computer_acknowledge') acknowledged.push(body.params);
      return route.continue();
    });
    await page.goto(run.program.address);
    const view = page.locator('#computers');
    await view.locator('.computer-use-line').waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.computer-use-help').textContent(), 'Turn on assistive technologies.');
    const says = async (words) => {
      await page.waitForFunction((want) => document.querySelector('#computers .computers-status')?.textContent === want, words, {timeout: WAIT_MS});
    };

    // The program itself has no Computer to review. Its words stay once the
    // view has read the computers again and drawn the use anew (with no
    // picture taken and no app in use, drawing it once threw, and the
    // error's words replaced them).
    const drawn = await view.locator('.computer-use-line').elementHandle();
    await view.locator('.computer-review').click();
    await says('this app does not use the computer');
    await page.waitForFunction((old) => !old.isConnected && document.querySelector('#computers .computer-use-line') !== null, drawn, {timeout: WAIT_MS});
    assert.equal(await view.locator('.computers-status').textContent(), 'this app does not use the computer');
    assert.equal(await view.locator('.computer-acknowledge').count(), 0);

    await view.locator('.computer-review').click();
    const accept = view.locator('.computer-acknowledge');
    await accept.waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.computer-review-line').textContent(), 'A message typed in Chat has not been sent. I checked Chat: allow new drafts');
    await accept.click();
    await says('this app does not use the computer');
    assert.deepEqual(acknowledged, [{accepted_unverified: true, token: 'review-token-1'}]);
    assert.deepEqual(run.browser.problems, []);
  });

  test('the greeting tells who holds the Computer and that a message may have gone out', async () => {
    // A host with a Computer greets the page with its holder and hazard.
    const page = await run.browser.newPage();
    await page.route('**/rpc', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.method !== 'hello') return route.continue();
      const answer = await (await route.fetch()).json();
      answer.result.computer = {owner: 'session:s1', who: 'QIV', session: 's1'};
      answer.result.computer_hazard = {kind: 'submitted_unconfirmed', app: 'Chat'};
      return route.fulfill({json: answer});
    });
    await page.goto(run.program.address);
    const live = page.locator('#computers .computer-live');
    await live.waitFor({timeout: WAIT_MS});
    assert.deepEqual(await live.locator('p').allTextContents(), [
      'In use by QIV.',
      'A message sent from Chat may have gone out without being confirmed.',
    ]);
    assert.deepEqual(run.browser.problems, []);
  });

  test("the host's events tell who holds the Computer, what an agent does there and a message that may have gone out", async () => {
    // A host with a Computer: its greeting numbers the events it covers, and
    // its stream brings the next three, then a cleared hazard.
    const page = await run.browser.newPage();
    await page.route('**/rpc', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.method !== 'hello') return route.continue();
      const answer = await (await route.fetch()).json();
      answer.result.seq = 100;
      return route.fulfill({json: answer});
    });
    const events = [
      {kind: 'computer', seq: 101, user: {owner: 'agents/ann', who: 'ann', session: null}},
      {kind: 'computer_action', seq: 102, activity: {sequence: 1, app: 'Mail', action: 'type', phase: 'acting'}, line: 'Typing in Mail'},
      {kind: 'computer_hazard', seq: 103, hazard: {kind: 'draft_present', app: 'Mail'}},
    ];
    // The stream is not opened again while the test runs.
    const stream = (list) => 'retry: 3600000\n\n' + list.map((event) => `data: ${JSON.stringify(event)}\n\n`).join('');
    await page.route((url) => url.pathname === '/events', (route) => route.fulfill({status: 200, contentType: 'text/event-stream', body: stream(events)}));
    await page.goto(run.program.address);
    const live = page.locator('#computers .computer-live');
    await page.waitForFunction(() => document.querySelectorAll('#computers .computer-live p').length === 3, null, {timeout: WAIT_MS});
    assert.deepEqual(await live.locator('p').allTextContents(), [
      'In use by ann.',
      'Typing in Mail',
      'A message typed in Mail has not been sent.',
    ]);
    assert.deepEqual(run.browser.problems, []);
    await page.close();
  });

  test("the Computer's switch among the capabilities asks the host to turn it off", async () => {
    // A host with a Computer lists its row as one the person switches.
    const turned = [];
    const page = await run.browser.newPage();
    await page.route('**/rpc', (route) => {
      const body = route.request().postDataJSON();
      if (body?.method === 'capabilities') {
        return route.fulfill({json: {ok: true, result: [{id: 'computer', label: 'Computer', says: 'use the apps on this computer, one agent at a time', state: 'ready', added: false, switch: true}]}});
      }
      if (body?.method === 'capability_turn') turned.push(body.params);
      return route.continue();
    });
    await page.goto(run.program.address);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await page.click('#plugins-open');
    await page.click('#capabilities-open');
    const toggle = page.locator('#capability-rows li[data-capability="computer"] .capability-switch');
    await toggle.waitFor({timeout: WAIT_MS});
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
    await toggle.click();
    // This program has no Computer to turn off.
    await page.locator('#capabilities-status', {hasText: '`computer` is not one this app turns on and off'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(turned, [{id: 'computer', on: false}]);
    assert.deepEqual(run.browser.problems, []);
  });
});
