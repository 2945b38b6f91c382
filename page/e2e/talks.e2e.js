// The agents' talks in the Agents view: the agents the chat's agent made
// are contacts with their role and state, a contact's lines name whom it
// talked with, and a name opens the talk between the two.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {DELEGATION, WAIT_MS, chooseAuto, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

// The chat's agent makes two helpers and waits on a task of the first,
// which sends the second a note.
const NOTE = 'The sum is 42.';
const SCRIPT = [
  {content: 'I will make two helpers.', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'adds numbers'}}]},
  {content: '', tool_calls: [{name: 'agents.create', arguments: {name: 'scout', role: 'keeps notes'}}]},
  {content: '', tool_calls: [{name: 'agents.delegate', arguments: {to: 'helper', objective: DELEGATION.objective, wait: true}}]},
  {content: '', tool_calls: [{name: 'agents.message', arguments: {to: 'scout', text: NOTE}}]},
  {content: 'I told scout.'},
  {content: 'Done.'},
  {content: 'Done.'},
  {content: 'Done.'},
];

describe("the agents' talks", () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('lists the helpers as contacts, says when one has no talks, and opens a talk from a line', async () => {
    await chooseAuto(run.program);
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await page.click('#view-bar a[data-view="tasks"]');
    const contacts = page.locator('#view-tasks .talk-contact');
    await page.locator('#view-tasks .talk-contact[data-agent="scout"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await contacts.evaluateAll((rows) => rows.map((row) => row.dataset.agent)), ['helper', 'scout']);
    const helper = page.locator('#view-tasks .talk-contact[data-agent="helper"]');
    assert.equal(await helper.locator('.talk-contact-role').textContent(), 'adds numbers');
    assert.equal(await helper.locator('.talk-contact-state').textContent(), 'idle');

    const status = page.locator('#view-tasks .talk-status');
    await helper.locator('.talk-contact-open').click();
    await status.filter({hasText: 'helper has exchanged no messages with other agents.'}).waitFor({timeout: WAIT_MS});

    // The scripted note leaves no exchange in the store, so the lines the host
    // answers get one on their way to the page; the talk it opens is the host's.
    await page.route('**/rpc', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.method !== 'exchange_lines') return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      envelope.result = [{turn: 't1', with: [{agent: 'scout', name: 'scout'}], count: 1, last_ms: 1, failed: false, label: 'Messaged scout', parts: [{text: 'Messaged '}, {with: 0}]}];
      return route.fulfill({response, json: envelope});
    });
    await helper.locator('.talk-contact-open').click();
    const line = page.locator('#view-tasks .talk-line[data-turn="t1"]');
    await line.waitFor({timeout: WAIT_MS});
    assert.equal(await line.textContent(), 'Messaged scout');
    await line.locator('.talk-with[data-agent="scout"]').click();
    await page.locator('#view-tasks .talk-title', {hasText: 'helper and scout'}).waitFor({timeout: WAIT_MS});
    await status.filter({hasText: 'These two agents have not talked yet.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#view-tasks .talk-message').count(), 0);
    assert.deepEqual(run.browser.problems, []);
  });
});
