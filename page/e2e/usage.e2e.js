// The Usage view: after a turn the chat's counts are there, and a
// subscription account's windows show with a refresh whose refusal is the
// host's sentence; after a switch of model, /usage and the view name the
// model the chat now runs on.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, chooseAuto, demoScript, openBrowser, openWorkspace, sendMessage, startProgram, temporaryFolder} from './support.js';

// A scripted `claude` tool: signed in, and each message it is given answers
// with the rate-limit report the real tool streams before its result, which
// is how a subscription's usage reaches the host.
const CLAUDE = `#!/bin/sh
if [ "$1" = auth ]; then echo '{"loggedIn":true}'; exit 0; fi
while IFS= read -r line; do
  echo '{"type":"system","subtype":"init"}'
  echo '{"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","unifiedWindows":{"five_hour":{"utilization":0.42}}}}'
  echo '{"type":"result","session_id":"s-usage","structured_output":{"action":"reply","text":"Packed.","tool_calls":[]},"usage":{"input_tokens":3,"output_tokens":2}}'
done
`;

describe('the Usage view', () => {
  const run = {};
  before(async () => {
    const tools = temporaryFolder('qiv-page-claude-');
    const claude = path.join(tools, 'claude');
    fs.writeFileSync(claude, CLAUDE, {mode: 0o755});
    run.tools = tools;
    run.program = await startProgram({script: demoScript, delayMs: 0, env: {QIV_CLAUDE_BIN: claude}});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    if (run.tools) fs.rmSync(run.tools, {recursive: true, force: true});
  });

  test("shows the chat's usage after a turn and a subscription's windows, whose refresh refusal is said", async () => {
    await chooseAuto(run.program);
    const page = await openWorkspace(run.browser, run.program.address);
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
    assert.equal(await page.locator('#view-usage .usage-account').count(), 0, 'no subscription has worked yet');

    // A turn on the Claude subscription: its tool reports the windows.
    await run.program.call('model', {spec: 'claude:sonnet'});
    await page.click('#view-bar a[data-view="chat"]');
    await sendMessage(page, 'Pack for the weekend on Claude');
    await page.locator('.turn[data-finished="true"]').nth(1).waitFor({timeout: WAIT_MS});
    await page.click('#view-bar a[data-view="usage"]');
    await turns.filter({hasText: /^2$/}).waitFor({timeout: WAIT_MS});

    const account = page.locator('#view-usage .usage-account[data-account="claude"]');
    await account.waitFor({timeout: WAIT_MS});
    assert.equal(await account.locator('.usage-account-name').textContent(), 'claude');
    assert.equal(await account.locator('.usage-windows li').textContent(), '42% used over 5 h');
    assert.equal(await account.locator('.usage-account-limited').textContent(), 'limited');
    await account.locator('.usage-account-refresh').click();
    await page.locator('#view-usage .usage-account-status', {hasText: 'This provider reports usage while it works.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await account.count(), 1, 'the account stays listed after the refusal');
    assert.deepEqual(run.browser.problems, []);
  });

  test('after a model is typed beside the picker and used, /usage and the view name it', async () => {
    await chooseAuto(run.program);
    const page = await openWorkspace(run.browser, run.program.address);
    await page.fill('#model-spec', 'claude:sonnet');
    await page.click('#model-form button[type="submit"]');
    await page.locator('#model-label', {hasText: 'claude sonnet'}).waitFor({timeout: WAIT_MS});
    const finished = await page.locator('.turn[data-finished="true"]').count();
    await sendMessage(page, 'Pack for the weekend on the model just chosen');
    await page.locator('.turn[data-finished="true"]').nth(finished).waitFor({timeout: WAIT_MS});
    const named = 'claude sonnet (single tier)';

    await sendMessage(page, '/usage');
    const report = page.locator('#transcript .report', {hasText: 'Usage · this session'}).last();
    await report.locator('.block-fields').first().waitFor({timeout: WAIT_MS});
    const labels = await report.locator('.block-fields dt').allTextContents();
    const values = await report.locator('.block-fields dd').allTextContents();
    assert.equal(values[labels.indexOf('model')], named);

    await page.click('#view-bar a[data-view="usage"]');
    await page.locator('#view-usage dd[data-label="Model"]', {hasText: named}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});
