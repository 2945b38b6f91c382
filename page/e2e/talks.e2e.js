// The agents' talks in the Agents view: the agents the chat's agent made
// are contacts with their role and state, a contact's lines name whom it
// talked with, and a name opens the talk between the two.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

// The chat's agent makes two helpers; then the person gives the first a
// task from the view, in which it sends the second a note. Answers of two
// lines, since a task that answers with one short line is asked again.
const NOTE = 'The sum is 42.';
const OBJECTIVE = 'Tell scout the sum of 19 and 23';
const SETTLED = {content: 'Noted.\nNothing more to do here.'};
const SCRIPT = [
  {content: 'I will make two helpers.', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'adds numbers'}}]},
  {content: '', tool_calls: [{name: 'agents.create', arguments: {name: 'scout', role: 'keeps notes'}}]},
  {content: 'Both helpers are ready.\nhelper adds, scout keeps notes.'},
  {content: '', tool_calls: [{name: 'agents.message', arguments: {to: 'scout', text: NOTE}}]},
  {content: 'I told scout the sum.\nThe note is with scout now.'},
  SETTLED,
  SETTLED,
  SETTLED,
  SETTLED,
];

describe("the agents' talks", () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('lists the helpers as contacts, says when one has no talks, and opens a talk from a line', async () => {
    await chooseAuto(run.program);
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Make two helpers: one that adds, one that keeps notes.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await page.click('#view-bar a[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    const contacts = view.locator('.talk-contact');
    await view.locator('.talk-contact[data-agent="scout"]').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await contacts.evaluateAll((rows) => rows.map((row) => row.dataset.agent)), ['helper', 'scout']);
    const helper = view.locator('.talk-contact[data-agent="helper"]');
    assert.equal(await helper.locator('.talk-contact-role').textContent(), 'adds numbers');
    assert.equal(await helper.locator('.talk-contact-state').textContent(), 'idle');

    const status = view.locator('.talk-status');
    await helper.locator('.talk-contact-open').click();
    await status.filter({hasText: 'helper has exchanged no messages with other agents.'}).waitFor({timeout: WAIT_MS});

    // The person's task for helper, given from the view: in it helper
    // messages scout, which the store keeps as their talk.
    await view.locator('.task-agent').selectOption('helper');
    await view.locator('.task-new-objective').fill(OBJECTIVE);
    await view.locator('.task-new button').click();
    await view.locator('.view-tasks .task.state-done', {hasText: OBJECTIVE}).waitFor({timeout: WAIT_MS});
    const {tasks} = await run.program.call('resource', {ref: await currentRef(run.program, 'project'), operation: {kind: 'graph', input: null}});
    const told = tasks.find((task) => task.objective === OBJECTIVE);
    assert.ok(told, 'the task is in the graph');

    await helper.locator('.talk-contact-open').click();
    const line = view.locator(`.talk-line[data-turn="${told.task}"]`);
    await line.waitFor({timeout: WAIT_MS});
    assert.equal(await line.textContent(), 'Messaged scout');
    await line.locator('.talk-with[data-agent="scout"]').click();
    await view.locator('.talk-title', {hasText: 'helper and scout'}).waitFor({timeout: WAIT_MS});
    const message = view.locator('.talk-message[data-author="helper"]');
    await message.waitFor({timeout: WAIT_MS});
    assert.equal(await message.locator('.talk-text').textContent(), NOTE);
    assert.equal(await view.locator('.talk-message').count(), 1);
    assert.equal(await status.textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });
});
