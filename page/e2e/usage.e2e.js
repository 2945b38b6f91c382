// The Usage view: after a turn the chat's counts are there, and a
// subscription account's windows show with a refresh whose refusal is the
// host's sentence.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, demoScript, openWorkspace, programAndBrowser, sendMessage} from './support.js';

// No subscription signs in here: the table the host answers gets one account
// on its way to the page.
const ACCOUNT = {account: 'claude', plan: 'pro', windows: [{bucket: 'session', minutes: 300, used_percent: 42}], limited: true, reported_ms: 1};

describe('the Usage view', () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 0});

  test("shows the chat's usage after a turn and a subscription's windows, whose refresh refusal is said", async () => {
    await chooseAuto(run.program);
    const page = await openWorkspace(run.browser, run.program.address);
    await page.route('**/rpc', async (route) => {
      if (route.request().postDataJSON()?.method !== 'subscription_usage') return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      envelope.result = [...envelope.result, ACCOUNT];
      return route.fulfill({response, json: envelope});
    });
    await page.click('#view-bar a[data-view="usage"]');
    const turns = page.locator('#view-usage dd[data-label="Turns"]');
    await turns.filter({hasText: /^0$/}).waitFor({timeout: WAIT_MS});

    await page.click('#view-bar a[data-view="chat"]');
    await sendMessage(page, 'Pack for the weekend');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await page.click('#view-bar a[data-view="usage"]');
    await turns.filter({hasText: /^1$/}).waitFor({timeout: WAIT_MS});
    const calls = Number(await page.locator('#view-usage dd[data-label="Model calls"]').textContent());
    assert.ok(calls >= 1, `at least one model call, not ${calls}`);
    assert.match(await page.locator('#view-usage dd[data-label="Model"]').textContent(), /mock/);

    const account = page.locator('#view-usage .usage-account[data-account="claude"]');
    await account.waitFor({timeout: WAIT_MS});
    assert.equal(await account.locator('.usage-account-name').textContent(), 'claude (pro)');
    assert.equal(await account.locator('.usage-windows li').textContent(), 'session: 42% used over 5 h');
    assert.equal(await account.locator('.usage-account-limited').textContent(), 'limited');
    await account.locator('.usage-account-refresh').click();
    await page.locator('#view-usage .usage-account-status', {hasText: 'This provider reports usage while it works.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await account.count(), 1, 'the account stays listed after the refusal');
    assert.deepEqual(run.browser.problems, []);
  });
});
