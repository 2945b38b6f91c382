// The list of what waits for the person: a task of the person's that fails
// appears in it as it ends, and Clear takes it away for good.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const OBJECTIVE = 'Count the words of the plan';
const SCRIPT = [
  {content: 'I will make a helper.', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'counts words'}}]},
  {content: 'The helper is ready.'},
  {content: 'Counting the words now, one by one, as asked.'},
];

// A resource call on the current chat's project, as the page makes one.
async function projectCall(program, kind, input) {
  const hello = await program.call('hello');
  return program.call('resource', {
    ref: {location: {runtime: hello.runtime, project: hello.summary.project.id, session: hello.summary.session.id}, kind: 'project', id: ''},
    operation: {kind, input},
  });
}

describe('the attention list', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT),
    delayMs: 5,
    prepare: async (program) => {
      const {summary} = await program.call('hello');
      await program.call('execution_mode', {mode: 'auto', revision: summary.execution_mode_revision});
    },
  });

  test('shows a failed task as it ends and Clear removes it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Make a helper that counts words.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#attention').isHidden(), true, 'nothing waits yet');

    // A task the person hands the helper, on a budget its first answer breaks.
    await projectCall(run.program, 'submit_task', {agent: 'helper', task: {objective: OBJECTIVE, budget: {max_tokens: 1}}});
    const item = page.locator('.attention-item[data-kind="failed"]');
    await item.waitFor({timeout: WAIT_MS});
    assert.equal(await item.locator('.attention-title').textContent(), OBJECTIVE);
    assert.equal(await page.locator('#attention-count').textContent(), '1');
    assert.equal(await item.locator('.attention-clear').count(), 1);

    assert.equal(await item.locator('.attention-line').textContent(), `Did not finish: ${OBJECTIVE}`);

    await item.locator('.attention-clear').click();
    await item.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await page.locator('#attention').isHidden(), true);
    const {items} = await run.program.call('attention_all');
    assert.deepEqual(items, [], 'a cleared item stays away');
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    assert.equal(await page.locator('.attention-item').count(), 0);
    assert.deepEqual(run.browser.problems, []);
  });
});
