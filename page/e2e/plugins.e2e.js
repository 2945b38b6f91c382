// A plugin the person adds: `/plugin add` in the chat starts the fixture MCP
// server and answers with its row; the Plugins view lists it, restarts it
// and removes it.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, demoScript, openWorkspace, programAndBrowser, sendMessage} from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVER = path.join(here, '..', '..', 'qiv', 'tools', 'mcp', 'testdata', 'fixture_server.mjs');

describe('plugins', () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 0});

  test('/plugin add starts the server, and the Plugins view restarts and removes it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, `/plugin add fixture node ${SERVER} stdio`);
    await page
      .locator('.block-text', {hasText: 'Added fixture. Agents may use them from the next turn.'})
      .last()
      .waitFor({timeout: WAIT_MS});
    const row = page.locator('.block-table tr', {hasText: 'fixture'}).last();
    await row.waitFor({timeout: WAIT_MS});
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], 'running');
    assert.equal(cells[1], 'fixture');
    assert.match(cells[2], /^11 tools: fixture\.echo, fixture\.sum, /);

    await page.click('#plugins-open');
    const item = page.locator('#plugin-rows li[data-plugin="fixture"]');
    await item.waitFor({timeout: WAIT_MS});
    assert.equal(await item.getAttribute('data-running'), 'true');
    assert.match(await item.locator('.plugin-detail').textContent(), /^11 tools: fixture\.echo/);

    await item.locator('button', {hasText: 'Restart'}).click();
    await page.locator('#plugins-status', {hasText: 'Restarted fixture.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#plugin-rows li[data-plugin="fixture"]').getAttribute('data-running'), 'true');

    await page.locator('#plugin-rows li[data-plugin="fixture"] button', {hasText: 'Remove'}).click();
    await page.locator('#plugins-status', {hasText: 'Removed fixture.'}).waitFor({timeout: WAIT_MS});
    await page.locator('#plugin-rows .plugin-none').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await run.program.call('plugins'), []);

    // A server added from the view's own form.
    await page.fill('#plugin-add', `again node ${SERVER}`);
    await page.click('#plugin-form button[type="submit"]');
    await page.locator('#plugins-status', {hasText: 'Added again.'}).waitFor({timeout: WAIT_MS});
    await page.locator('#plugin-rows li[data-plugin="again"][data-running="true"]').waitFor({timeout: WAIT_MS});

    // Marketplace choices: a bad id gets the registry's refusal and changes
    // nothing; a good one is listed (trimmed) and removed again.
    await page.fill('#marketplace-add', 'no/slash');
    await page.click('#marketplace-form button[type="submit"]');
    await page.locator('#plugins-status', {hasText: 'a marketplace id has invalid characters'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(await run.program.call('marketplace_plugins'), []);
    await page.fill('#marketplace-add', '  acme.docs-1 ');
    await page.click('#marketplace-form button[type="submit"]');
    await page.locator('#plugins-status', {hasText: 'Chose acme.docs-1.'}).waitFor({timeout: WAIT_MS});
    const choice = page.locator('#marketplace-rows li[data-choice="acme.docs-1"]');
    await choice.waitFor({timeout: WAIT_MS});
    assert.deepEqual((await run.program.call('marketplace_plugins')).map((c) => c.id), ['acme.docs-1']);
    await choice.locator('button', {hasText: 'Remove'}).click();
    await page.locator('#plugins-status', {hasText: 'Removed the choice acme.docs-1.'}).waitFor({timeout: WAIT_MS});
    await page.locator('#marketplace-rows .plugin-none').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await run.program.call('marketplace_plugins'), []);
    assert.deepEqual(run.browser.problems, []);
  });
});
