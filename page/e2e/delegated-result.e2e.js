// A task the chat's agent hands to a helper without waiting: its result comes
// back into the chat as a post, at once and after a reload, and once only,
// also when the program is opened again on the same store.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {DELEGATION, WAIT_MS, chooseAuto, openBrowser, openWorkspace, sendMessage, startProgram, temporaryFolder, writeScript} from './support.js';

const {objective: OBJECTIVE, script: SCRIPT} = DELEGATION;

// A resource call on the chat's project, as the page makes one.
async function projectCall(program, chat, kind, input) {
  const hello = await program.call('hello');
  return program.call('resource', {
    ref: {location: {runtime: hello.runtime, project: chat.project, session: chat.session}, kind: 'project', id: ''},
    operation: {kind, input},
  });
}

// The `posted` events the orchestrator has stored for the chat's project.
async function postedEvents(program, chat) {
  const entries = await projectCall(program, chat, 'orch_events', {after: 0, limit: 500});
  return entries.map((entry) => entry.event).filter((event) => event.type === 'posted');
}

// Every post the chat's stored turns carry.
async function storedPosts(program, chat) {
  const read = await program.call('chat_read', {session: chat.session});
  return read.transcript.flatMap((turn) => turn.posts ?? []);
}

describe('a task delegated without waiting', () => {
  const run = {};
  before(async () => {
    run.script = writeScript(temporaryFolder('qiv-page-script-'), SCRIPT);
    run.program = await startProgram({script: run.script, delayMs: 5});
    const summary = await chooseAuto(run.program);
    run.chat = {session: summary.session.id, project: summary.project.id};
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('posts its result into the chat live, keeps it over a reload and posts it once', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});

    const post = page.locator('.post');
    await post.first().waitFor({timeout: WAIT_MS});
    const seenMs = Date.now();
    assert.equal(await post.count(), 1);
    assert.match(await post.locator('.post-text').textContent(), /is 42\./);
    assert.match(await post.locator('.post-title').textContent(), new RegExp(`helper · ${OBJECTIVE}`));

    const [posted] = await postedEvents(run.program, run.chat);
    assert.ok(posted, 'the orchestrator announced the post');
    const {task} = await projectCall(run.program, run.chat, 'task', {task: posted.task});
    assert.equal(task.state, 'done');
    assert.equal(task.reported, true);
    assert.equal(posted.post.work, task.id);
    assert.ok(seenMs - task.finished_ms < 1000, `shown ${seenMs - task.finished_ms} ms after the task ended`);

    await page.reload();
    await page.locator('.history .turn').first().waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('.post').count(), 1, 'the reloaded chat shows the post once');
    assert.match(await page.locator('.post .post-text').textContent(), /is 42\./);

    // The program opened again on the same store posts nothing more.
    await run.program.stop({keep: true});
    run.program = await startProgram({script: run.script, delayMs: 5, root: run.program.root});
    const again = await projectCall(run.program, run.chat, 'task', {task: task.id});
    assert.equal(again.task.reported, true);
    assert.equal((await postedEvents(run.program, run.chat)).length, 1);
    assert.equal((await storedPosts(run.program, run.chat)).length, 1);
    assert.deepEqual(run.browser.problems, []);
  });
});
