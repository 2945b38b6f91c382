// Every agent of every project in the side panel: the helper the chat's agent
// makes shows with its project and state, and End and Restore change its
// state on the host and in the list; with a second served runtime linked as
// another computer, Move takes the helper there and back. An agent ended in
// the chat with /agent end is still listed after a reload, and comes back.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {
  DELEGATION,
  WAIT_MS,
  chooseAuto,
  currentRef,
  linkComputer,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  startSavedRuntime,
  temporaryFolder,
  writeScript,
} from './support.js';

describe('every agent in one list', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('an agent is ended and restored from its row', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});

    const row = page.locator('#every-agent .every-agent[data-name="helper"]');
    await row.waitFor({timeout: WAIT_MS});
    const {summary} = await run.program.call('hello');
    assert.equal(await row.locator('.agent-project').textContent(), summary.project.name);
    await page.waitForFunction(
      () => !['running', 'waiting'].includes(document.querySelector('#every-agent [data-name="helper"] .agent-state')?.textContent),
      null,
      {timeout: WAIT_MS},
    );
    assert.ok(await row.locator('.agent-restore').isDisabled(), 'a live agent is not restored');

    await row.locator('.agent-end').click();
    await page.locator('#every-agent [data-name="helper"] .agent-state', {hasText: 'terminated'}).waitFor({timeout: WAIT_MS});
    const ended = await run.program.call('agent_contacts', {project: summary.project.id});
    assert.equal(ended.find((one) => one.name === 'helper')?.state, 'terminated');

    await row.locator('.agent-restore').click();
    await page.locator('#every-agent [data-name="helper"] .agent-state', {hasText: 'idle'}).waitFor({timeout: WAIT_MS});
    const restored = await run.program.call('agent_contacts', {project: summary.project.id});
    assert.equal(restored.find((one) => one.name === 'helper')?.state, 'idle');
    assert.deepEqual(run.browser.problems, []);
  });

  test('an agent moves to a linked computer from its row and comes back', async () => {
    const peer = await startSavedRuntime();
    after(() => peer.stop());
    const added = await linkComputer(run.program, peer);

    const page = await openWorkspace(run.browser, run.program.address);
    const row = page.locator('#every-agent .every-agent[data-name="helper"]');
    await row.waitFor({timeout: WAIT_MS});
    if ((await row.locator('.agent-state').textContent()) === 'terminated') await row.locator('.agent-restore').click();
    await page.locator('#every-agent [data-name="helper"] .agent-state', {hasText: 'idle'}).waitFor({timeout: WAIT_MS});

    await row.locator('.agent-move-to').selectOption(added.name);
    await row.locator('.agent-move').click();
    await page.locator('#every-agent [data-name="helper"] .agent-place', {hasText: `on ${added.name}`}).waitFor({timeout: 60_000});
    const there = await peer.call('agents', {all: true});
    assert.equal(there.find((one) => one.name === 'helper')?.state, 'idle', JSON.stringify(there));
    const {summary} = await run.program.call('hello');
    const here = await run.program.call('agent_contacts', {project: summary.project.id});
    assert.equal(here.find((one) => one.name === 'helper')?.state, 'terminated');

    await row.locator('.agent-move-to').selectOption('');
    await row.locator('.agent-move').click();
    await page.waitForFunction(
      () => document.querySelector('#every-agent [data-name="helper"] .agent-place')?.textContent === '',
      null,
      {timeout: 60_000},
    );
    const home = await run.program.call('agent_contacts', {project: summary.project.id});
    assert.equal(home.find((one) => one.name === 'helper')?.state, 'idle');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('an agent ended in the chat', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]),
    delayMs: 5,
  });

  test('is listed ended after a reload and Restore brings it back idle', async () => {
    const ref = await currentRef(run.program, 'project');
    await run.program.call('resource', {
      ref,
      operation: {kind: 'create_agent', input: {request_id: 'page-every-agent-ended', spec: {name: 'scout', role: 'looks around'}}},
    });
    const page = await openWorkspace(run.browser, run.program.address);
    const state = page.locator('#every-agent .every-agent[data-name="scout"] .agent-state');
    await state.filter({hasText: 'idle'}).waitFor({timeout: WAIT_MS});

    // Ending it a second time says so again and breaks nothing.
    const said = page.locator('#transcript .live .report .block-text', {hasText: 'scout ended'});
    await sendMessage(page, '/agent end scout');
    await said.first().waitFor({timeout: WAIT_MS});
    await sendMessage(page, '/agent end scout');
    await said.nth(1).waitFor({timeout: WAIT_MS});

    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    const row = page.locator('#every-agent .every-agent[data-name="scout"]');
    await row.locator('.agent-state', {hasText: 'terminated'}).waitFor({timeout: WAIT_MS});
    assert.equal(await row.count(), 1, 'listed once');
    assert.ok(await row.locator('.agent-end').isDisabled(), 'an ended agent is not ended again from its row');

    await row.locator('.agent-restore').click();
    await row.locator('.agent-state', {hasText: 'idle'}).waitFor({timeout: WAIT_MS});
    assert.ok(await row.locator('.agent-restore').isDisabled());
    const {summary} = await run.program.call('hello');
    const contacts = await run.program.call('agent_contacts', {project: summary.project.id});
    assert.equal(contacts.find((one) => one.name === 'scout')?.state, 'idle');
    assert.equal(await page.locator('#every-agent-status').textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });
});
