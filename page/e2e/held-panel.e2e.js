// The side panel and the views of a chat held on another computer: its
// agents and tasks, board, schedules, artifacts and files are that
// computer's, read through the held chat; so are its mode and its tools'
// set-up, while the agents' talks stay this computer's.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  WAIT_MS,
  demoScript,
  linkComputer,
  openWorkspace,
  programAndBrowser,
  startSavedRuntime,
  temporaryFolder,
} from './support.js';

// The chat the page shows once it runs on the other computer.
async function newHeldChat(page, program, place) {
  const where = page.locator('#new-chat-place');
  await where.waitFor({state: 'visible', timeout: WAIT_MS});
  await where.selectOption(place);
  await page.locator('#new-chat').click();
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const {summary} = await program.call('hello');
    if (summary?.place && summary.location) return summary;
    assert.ok(Date.now() < deadline, 'no chat was opened on the other computer');
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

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

describe("a held chat's mode, tool set-up and agents' talks", () => {
  const run = programAndBrowser({script: () => demoScript, delayMs: 5});

  test('act there, the talks stay here, and a mode change to a computer that stopped answering says so', async () => {
    // A Codex on the other computer, installed and not signed in, whose
    // sign-in tells where it runs.
    const bin = temporaryFolder('qiv-fake-codex-');
    const codex = path.join(bin, 'codex');
    fs.writeFileSync(
      codex,
      '#!/bin/sh\n' +
        'if [ "$1 $2" = "login status" ]; then echo "Not logged in"; exit 1; fi\n' +
        "printf 'codex %s %s runs on the holding computer\\r\\n' \"$1\" \"$2\"\n" +
        'sleep 60\n',
      {mode: 0o755},
    );
    const peer = await startSavedRuntime({env: {QIV_CODEX_BIN: codex}});
    let peerRuns = true;
    after(async () => {
      if (peerRuns) await peer.stop();
      fs.rmSync(bin, {recursive: true, force: true});
    });
    const added = await linkComputer(run.program, peer);
    // An agent of this computer's project, whose talks are kept here.
    const here = await run.program.call('hello');
    await run.program.call('resource', {
      ref: {location: {runtime: here.runtime, project: here.summary.project.id, session: here.summary.session.id}, kind: 'project', id: ''},
      operation: {kind: 'create_agent', input: {request_id: crypto.randomUUID(), spec: {name: 'homebody', role: 'reads'}}},
    });

    const page = await openWorkspace(run.browser, run.program.address);
    const held = await newHeldChat(page, run.program, added.name);

    // The Agents and tasks view: the talks are of this computer's agents.
    await page.click('a.view-link[data-view="tasks"]');
    const contact = page.locator('#view-tasks .talk-contact[data-agent="homebody"]');
    await contact.waitFor({timeout: WAIT_MS});
    await contact.locator('.talk-contact-open').click();
    await page.waitForFunction(
      () => document.querySelector('#view-tasks .talk-status')?.textContent === 'homebody has exchanged no messages with other agents.',
      null,
      {timeout: WAIT_MS},
    );
    await page.click('a.view-link[data-view="chat"]');

    // The mode picker shows and changes the mode there.
    const there = async () => (await peer.call('chat_read', {session: held.session.id, limit: 0})).summary;
    const before = await there();
    const mode = page.locator('#mode');
    await page.waitForFunction((shown) => document.querySelector('#mode').value === shown, before.execution_mode, {timeout: WAIT_MS});
    const chosen = before.execution_mode === 'auto' ? 'plan' : 'auto';
    await mode.selectOption(chosen);
    const deadline = Date.now() + WAIT_MS;
    while ((await there()).execution_mode !== chosen) {
      assert.ok(Date.now() < deadline, `the mode there stayed ${before.execution_mode}; the page says ${await page.locator('#status').textContent()}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal((await there()).execution_mode_revision, before.execution_mode_revision + 1);
    assert.equal(await page.locator('#status').textContent(), '');

    // A tool's step of that computer's Models row runs there, in a Terminal
    // under the row.
    await page.locator('#models-open').click();
    const row = page.locator('#model-rows li[data-provider="codex"]');
    await row.locator('.model-row-step', {hasText: 'Sign in'}).click();
    await page.waitForFunction(
      () => [...document.querySelectorAll('#model-rows li[data-provider="codex"] .tool-setup .xterm-rows > div')].some((line) =>
        line.textContent.includes('codex login --device-auth runs on the holding computer')),
      null,
      {timeout: WAIT_MS},
    );
    assert.equal(await row.locator('.tool-setup .terminal-status').textContent(), '');
    await page.locator('#models .panel-close').click();

    // That computer stops answering: the change is said in a sentence, the
    // picker shows the mode it has, and the chat's controls still answer.
    await peer.stop();
    peerRuns = false;
    const other = chosen === 'plan' ? 'manual' : 'plan';
    for (let round = 0; round < 2; round += 1) {
      await page.locator('#status').evaluate((status) => (status.textContent = ''));
      await mode.selectOption(other);
      await page.waitForFunction(() => document.querySelector('#status')?.textContent !== '', null, {timeout: WAIT_MS});
      assert.equal(await page.locator('#status').textContent(), `${added.name} is not answering`);
      assert.equal(await mode.inputValue(), chosen);
    }
    await page.locator('#input').fill('still here');
    assert.equal(await page.locator('#input').inputValue(), 'still here');
    assert.deepEqual(run.browser.problems, []);
  });
});
