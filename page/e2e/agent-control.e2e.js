// An agent controlled from the side panel: Pause suspends it and Resume
// lets it take work again, each read back from the host as the panel shows
// it; a message to it reaches its inbox.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

async function agentState(program, name) {
  const ref = await currentRef(program, 'project');
  const agents = await program.call('resource', {ref, operation: {kind: 'agents', input: null}});
  return agents.find((agent) => agent.name === name)?.state;
}

describe('agent control from the side panel', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  test('Pause suspends the agent and Resume brings it back', async () => {
    const ref = await currentRef(run.program, 'project');
    await run.program.call('resource', {
      ref,
      operation: {kind: 'create_agent', input: {request_id: 'page-agent-control', spec: {name: 'scout', role: 'looks around'}}},
    });
    const page = await openWorkspace(run.browser, run.program.address);
    const agent = page.locator('#agents .agent', {hasText: 'scout'});
    await agent.waitFor({timeout: WAIT_MS});

    await agent.locator('.agent-pause').click();
    await page.locator('#agents .agent.state-suspended', {hasText: 'scout'}).waitFor({timeout: WAIT_MS});
    assert.equal(await agentState(run.program, 'scout'), 'suspended');

    await page.locator('#agents .agent', {hasText: 'scout'}).locator('.agent-resume').click();
    await page.locator('#agents .agent.state-idle', {hasText: 'scout'}).waitFor({timeout: WAIT_MS});
    assert.equal(await agentState(run.program, 'scout'), 'idle');

    const again = page.locator('#agents .agent', {hasText: 'scout'});
    await again.locator('.agent-message-text').fill('look at the notes');
    await again.locator('.agent-message button[type="submit"]').click();
    await page.waitForFunction(() => document.querySelector('#agents .agent .agent-message-text')?.value === '', null, {timeout: WAIT_MS});
    assert.equal(await page.locator('#panel-status').textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });
});
