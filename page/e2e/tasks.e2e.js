// The agents and tasks of a project follow the work live: a helper the chat's
// agent makes and the task it hands over appear in the side panel while the
// chat still runs, and a task opens on its timeline, result and trace.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  DELEGATION,
  WAIT_MS,
  chooseAuto,
  compareWithReference,
  currentRef,
  eventArrivedMs,
  noteEventArrivals,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  temporaryFolder,
  writeScript,
} from './support.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'tasks.png');
const {objective: OBJECTIVE} = DELEGATION;

describe('agents and tasks followed live', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    // Slow enough that the chat's turn is still running when the task appears.
    delayMs: 40,
    prepare: chooseAuto,
  });

  test('the panel shows the helper and its task live, and the task opens', async () => {
    await noteEventArrivals(run.browser);
    // The moment the page begins each read of the project's graph.
    await run.browser.context.addInitScript(() => {
      const native = globalThis.fetch;
      const reads = (globalThis.qivGraphReads = []);
      globalThis.fetch = (input, init) => {
        if (String(init?.body ?? '').includes('"kind":"graph"')) reads.push(Date.now());
        return native(input, init);
      };
    });
    const page = await openWorkspace(run.browser, run.program.address);
    // The panel says so once its first read is in, which may come after the
    // page's title.
    await page.locator('#panel-status', {hasText: 'No agents or tasks yet'}).waitFor({timeout: WAIT_MS});
    assert.match(await page.locator('#panel-status').textContent(), /No agents or tasks yet/);
    // The moment the task first shows in the panel, noted by the page itself.
    await page.evaluate(() => {
      const tasks = document.getElementById('tasks');
      new MutationObserver((_, observer) => {
        if (!tasks.querySelector('.task')) return;
        globalThis.taskShownMs = Date.now();
        observer.disconnect();
      }).observe(tasks, {childList: true, subtree: true});
    });
    const sentMs = await page.evaluate(() => Date.now());
    await sendMessage(page, 'What are 19 and 23 together? Ask a helper.');

    const agent = page.locator('#agents .agent', {hasText: 'helper'});
    await agent.waitFor({timeout: WAIT_MS});
    const task = page.locator('#tasks .task', {hasText: OBJECTIVE});
    await task.waitFor({timeout: WAIT_MS});
    const seenMs = await page.evaluate(() => globalThis.taskShownMs);
    // Live, not after a reload: the page was never reloaded, and the task
    // came in with a read of the graph that the page began on the host's
    // events after the message was sent (the orchestrator's word of the
    // task, or of the helper when the task was made before that read).
    // How soon is the machine's load as much as the page's, so no time is
    // asked of it.
    const graph = await run.program.call('resource', {ref: await currentRef(run.program, 'project'), operation: {kind: 'graph', input: null}});
    assert.ok(graph.tasks.some((one) => one.objective === OBJECTIVE), 'the host has the task');
    assert.ok(await eventArrivedMs(page, 'orch', 'task_created'), 'the orchestrator announced the task to the page');
    const reads = await page.evaluate(() => globalThis.qivGraphReads);
    assert.ok(
      reads.some((ms) => ms >= sentMs && ms <= seenMs),
      `no read of the graph began between the message (${sentMs}) and the task's showing (${seenMs}): ${reads}`,
    );
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'the page was not reloaded');

    await page.locator('.post').first().waitFor({timeout: WAIT_MS});
    await page.locator('#tasks .task.state-done').waitFor({timeout: WAIT_MS});
    await task.locator('button').click();
    const detail = page.locator('#task-detail');
    await detail.locator('.task-result').waitFor({timeout: WAIT_MS});
    assert.match(await detail.locator('.task-result').textContent(), /is 42\./);
    assert.match(await detail.locator('.task-state').textContent(), /done/);
    assert.ok((await detail.locator('.timeline li').count()) >= 2, 'the timeline has the task made and started');
    assert.match(await detail.locator('.timeline').textContent(), /created: Add up 19 and 23/);
    assert.equal(await detail.locator('.task-cancel').count(), 0, 'a finished task cannot be cancelled');

    await detail.locator('.task-trace-open').click();
    await detail.locator('.trace-lines li').first().waitFor({timeout: WAIT_MS});
    const trace = await detail.locator('.trace-lines').textContent();
    assert.match(trace, /task_started/);
    assert.match(trace, /helper: answered: The sum of 19 and 23 is 42\./);

    // The Agents and tasks view shows the same and opens the task too.
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    await view.locator('.task', {hasText: OBJECTIVE}).locator('button').click();
    await view.locator('.task-result').waitFor({timeout: WAIT_MS});
    assert.match(await view.locator('.view-agents').textContent(), /helper/);
    await view.locator('.view-feed li', {hasText: 'created: Add up 19 and 23'}).waitFor({timeout: WAIT_MS});

    compareWithReference(
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list'), page.locator('.timeline'), page.locator('#task-detail'), page.locator('.view-feed')]}),
      reference,
    );

    // A new agent and a task for it, from the view.
    await view.locator('.agent-new-name').fill('writer');
    await view.locator('.agent-new-role').fill('writes notes');
    await view.locator('.agent-new button').click();
    await view.locator('.view-agents .agent', {hasText: 'writer'}).waitFor({timeout: WAIT_MS});
    await view.locator('.task-agent').selectOption('writer');
    await view.locator('.task-new-objective').fill('Write a note');
    await view.locator('.task-new button').click();
    await view.locator('.view-tasks .task', {hasText: 'Write a note'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.view-form-status').textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a task cancelled and retried from its view', () => {
  // One long answer, streamed slowly: it would take far longer than any
  // wait of the test, so the task is still running when it is cancelled
  // however loaded the machine is.
  const words = Array.from({length: 20_000}, (_, i) => `word${i}`).join(' ');
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: words}]), delayMs: 40});

  test('a running task is cancelled, and the cancelled task runs again on retry', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    await view.locator('.agent-new-name').fill('writer');
    await view.locator('.agent-new button').click();
    await view.locator('.view-agents .agent', {hasText: 'writer'}).waitFor({timeout: WAIT_MS});
    await view.locator('.task-agent').selectOption('writer');
    await view.locator('.task-new-objective').fill('Write a long note');
    await view.locator('.task-new button').click();
    const task = view.locator('.view-tasks .task', {hasText: 'Write a long note'});
    await task.locator('button').click();
    const detail = view.locator('.view-task-detail');
    await detail.locator('.task-state.state-running').waitFor({timeout: WAIT_MS});

    await detail.locator('.task-cancel').click();
    await detail.locator('.task-state.state-cancelled').waitFor({timeout: WAIT_MS});
    assert.equal(await detail.locator('.task-cancel').count(), 0);
    await detail.locator('.task-retry').click();
    await detail.locator('.task-state:not(.state-cancelled)').waitFor({timeout: WAIT_MS});
    // Retried, the task waits its turn on its first attempt's count; the
    // second attempt is counted once it starts.
    await detail.locator('.task-attempts', {hasText: /attempt 2/}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});
