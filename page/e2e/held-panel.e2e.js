// The side panel and the views of a chat held on another computer: its
// agents and tasks, board, schedules, artifacts and files are that
// computer's, read through the held chat.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {WAIT_MS, demoScript, linkComputer, openWorkspace, programAndBrowser, startSavedRuntime} from './support.js';

describe("a held chat's side panel", () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 5});

  test('lists the agents of the computer that holds the chat', async () => {
    const peer = await startSavedRuntime();
    after(() => peer.stop());
    const added = await linkComputer(run.program, peer);

    const page = await openWorkspace(run.browser, run.program.address);
    // An agent only this computer's project has: the held chat's panel must not show it.
    const here = await run.program.call('hello');
    const local = here.summary;
    const ownRef = (location) => ({location, kind: 'project', id: ''});
    const createAgent = (call, location, name) =>
      call('resource', {
        ref: ownRef(location),
        operation: {kind: 'create_agent', input: {request_id: crypto.randomUUID(), spec: {name, role: 'reads'}}},
      });
    await createAgent(run.program.call.bind(run.program), {runtime: here.runtime, project: local.project.id, session: local.session.id}, 'homebody');
    await page.locator('#agents .agent', {hasText: 'homebody'}).waitFor({timeout: WAIT_MS});

    const where = page.locator('#new-chat-place');
    await where.waitFor({state: 'visible', timeout: WAIT_MS});
    await where.selectOption(added.name);
    await page.locator('#new-chat').click();
    const deadline = Date.now() + WAIT_MS;
    let held;
    while (!held?.location) {
      const {summary} = await run.program.call('hello');
      held = summary?.place ? summary : null;
      assert.ok(held?.location || Date.now() < deadline, 'no chat was opened on the other computer');
      if (!held?.location) await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.notEqual(held.location.runtime, here.runtime);

    // The agent made there, in the held chat's project, shows here; the local one does not.
    await createAgent(peer.call.bind(peer), held.location, 'traveller');
    // Nothing is reloaded: the orchestration event of the computer that holds
    // the chat, relayed here, has the panel read it again.
    await page.locator('#agents .agent', {hasText: 'traveller'}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#agents .agent', {hasText: 'homebody'}).count(), 0);
    assert.equal(await page.locator('#panel-status').textContent(), '');
    for (const status of ['#board-status', '#schedules-status']) {
      const said = await page.locator(status).textContent();
      assert.ok(!said.includes('there is no chat'), `${status}: ${said}`);
    }

    // The views act there too: the Agents and tasks view lists the agent made
    // there and not this computer's, and the Files view answers for the copy there.
    await page.click('a.view-link[data-view="tasks"]');
    await page.locator('#view-tasks .view-agents', {hasText: 'traveller'}).waitFor({timeout: WAIT_MS});
    assert.doesNotMatch(await page.locator('#view-tasks .view-agents').textContent(), /homebody/);
    await page.click('a.view-link[data-view="files"]');
    await peer.call('resource', {
      ref: {location: held.location, kind: 'file', id: 'there.md'},
      operation: {kind: 'file_write', input: {text: 'written there\n', base: null}},
    });
    await page.locator('#view-files .file-entry[data-path="there.md"]').waitFor({timeout: WAIT_MS});
    assert.doesNotMatch(await page.locator('#view-files').textContent(), /there is no chat/);
    assert.deepEqual(run.browser.problems, []);
  });
});
