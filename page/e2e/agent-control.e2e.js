// An agent controlled from the side panel: Pause suspends it and Resume
// lets it take work again, each read back from the host as the panel shows
// it; a message to it reaches its inbox. Its conversations open under it
// and a new one starts there; a new agent takes the profile chosen for it,
// and the Diagrams choice of its form: one made with it draws a diagram in
// its task, one made without it cannot. One made with Plans first asks for a
// plan before it works its task.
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
    // The person is told the message went, and where, through the redraws.
    const said = page.locator('#agents .agent', {hasText: 'scout'}).locator('.agent-message-said');
    await said.filter({hasText: /^Sent to scout[,;] /}).waitFor({timeout: WAIT_MS});
    // A refused one says why, and the words of the one before go.
    await page.locator('#agents .agent', {hasText: 'scout'}).locator('.agent-message-text').fill('   ');
    await page.locator('#agents .agent', {hasText: 'scout'}).locator('.agent-message button[type="submit"]').click();
    await page.locator('#panel-status', {hasText: 'a message needs text'}).waitFor({timeout: WAIT_MS});
    assert.equal(await said.textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });

  test("an agent's conversations open under it and a new one starts there", async () => {
    const ref = await currentRef(run.program, 'project');
    await run.program.call('resource', {
      ref,
      operation: {kind: 'create_agent', input: {request_id: 'page-agent-threads', spec: {name: 'scribe', role: 'writes things down'}}},
    });
    const threads = () => run.program.call('resource', {ref, operation: {kind: 'agent_conversations', input: {agent: 'scribe'}}});
    const before = await threads();
    const page = await openWorkspace(run.browser, run.program.address);
    const agent = page.locator('#agents .agent', {hasText: 'scribe'});
    await agent.waitFor({timeout: WAIT_MS});

    await agent.locator('.agent-conversations-open').click();
    const list = page.locator('#agents .agent', {hasText: 'scribe'}).locator('.agent-conversations');
    await list.locator('li').first().waitFor({timeout: WAIT_MS});
    assert.equal(await list.locator('.agent-conversation').count(), before.length);

    await page.locator('#agents .agent', {hasText: 'scribe'}).locator('.agent-conversation-start').click();
    await page.waitForFunction(
      (want) => document.querySelectorAll('#agents .agent-conversations .agent-conversation').length === want,
      before.length + 1,
      {timeout: WAIT_MS},
    );
    const after = await threads();
    assert.equal(after.length, before.length + 1);
    const shown = await page.locator('#agents .agent-conversations .agent-conversation').evaluateAll((rows) => rows.map((row) => row.dataset.id));
    assert.deepEqual(new Set(shown), new Set(after.map((thread) => thread.id)));
    assert.equal(await page.locator('#panel-status').textContent(), '');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a new agent takes the profile chosen for it in the Agents and tasks view', async () => {
    const ref = await currentRef(run.program, 'project');
    const profiles = await run.program.call('resource', {ref, operation: {kind: 'profiles', input: null}});
    assert.ok(profiles.some((profile) => profile.name === 'coordinator'), JSON.stringify(profiles));
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    const pick = view.locator('.agent-new-profile');
    await pick.locator('option[value="coordinator"]').waitFor({state: 'attached', timeout: WAIT_MS});
    assert.deepEqual(await pick.locator('option').evaluateAll((options) => options.map((option) => option.value)), ['', ...profiles.map((profile) => profile.name)]);

    await view.locator('.agent-new-name').fill('lead');
    await pick.selectOption('coordinator');
    await view.locator('.agent-new button[type="submit"]').click();
    await view.locator('.view-agents .agent', {hasText: 'lead'}).waitFor({timeout: WAIT_MS});
    const agents = await run.program.call('resource', {ref, operation: {kind: 'agents', input: null}});
    assert.equal(agents.find((agent) => agent.name === 'lead')?.spec?.profile_name, 'coordinator');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a new agent keeps the Diagrams choice of its form', async () => {
    const ref = await currentRef(run.program, 'project');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    const add = async (name, draws) => {
      await view.locator('.agent-new-name').fill(name);
      await view.locator('.agent-new-diagrams').setChecked(draws);
      await view.locator('.agent-new button[type="submit"]').click();
      await view.locator('.view-agents .agent', {hasText: name}).waitFor({timeout: WAIT_MS});
    };
    await add('drafter', true);
    // The form is cleared for the next agent.
    assert.equal(await view.locator('.agent-new-diagrams').isChecked(), false);
    await add('plainer', false);
    const agents = await run.program.call('resource', {ref, operation: {kind: 'agents', input: null}});
    const specOf = (name) => agents.find((agent) => agent.name === name)?.spec;
    assert.equal(specOf('drafter')?.diagrams, true, JSON.stringify(specOf('drafter')));
    assert.equal(specOf('plainer')?.diagrams, false, JSON.stringify(specOf('plainer')));
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('an agent made to draw from the Agents and tasks view', () => {
  // Each task's turn stores a diagram, then answers in two lines, so that
  // its answer is not asked again.
  const draws = {
    content: 'Drawing the plan.',
    tool_calls: [{name: 'diagram.create', arguments: {kind: 'flowchart', title: 'Plan', source: 'flowchart LR\n  A --> B'}}],
  };
  const answer = {content: 'The plan is handled.\nIt has two steps.'};
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [draws, answer, draws, answer]), delayMs: 5});

  test('the agent made with Diagrams checked draws in its task, the one made without is refused the tool', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    for (const [name, checked] of [['drafter', true], ['plainer', false]]) {
      await view.locator('.agent-new-name').fill(name);
      await view.locator('.agent-new-diagrams').setChecked(checked);
      await view.locator('.agent-new button[type="submit"]').click();
      await view.locator('.view-agents .agent', {hasText: name}).waitFor({timeout: WAIT_MS});
    }
    // A task given from the view, opened once it is done.
    const detail = view.locator('.view-task-detail');
    const done = async (agent) => {
      const objective = `Draw the plan, ${agent}`;
      await view.locator('.task-agent').selectOption(agent);
      await view.locator('.task-new-objective').fill(objective);
      await view.locator('.task-new button').click();
      const task = view.locator('.view-tasks .task.state-done', {hasText: objective});
      await task.waitFor({timeout: WAIT_MS});
      await task.locator('button').click();
      await detail.locator('.task-title', {hasText: objective}).waitFor({timeout: WAIT_MS});
      await detail.locator('.task-result').waitFor({timeout: WAIT_MS});
    };

    await done('drafter');
    const output = detail.locator('.task-output', {hasText: 'plan.mmd'});
    await output.waitFor({timeout: WAIT_MS});
    await output.locator('.diagram-open').click();
    await output.locator('.diagram-picture').waitFor({timeout: WAIT_MS});
    assert.equal(await output.locator('.diagram-facts').textContent(), 'Plan · flowchart · version 1');

    await done('plainer');
    assert.equal(await detail.locator('.task-output').count(), 0, await detail.textContent());
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('an agent made to plan first from the Agents and tasks view', () => {
  // The planning request takes the first reply; the task's one step the
  // second, in two lines so that its answer is not asked again.
  const plan = {content: 'Read the notes.\nWrite the summary.'};
  const answer = {content: 'The summary is written.\nIt has two lines.'};
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [plan, answer]), delayMs: 5});

  test('the Plans first choice reaches the agent, whose task is planned before it is worked', async () => {
    const ref = await currentRef(run.program, 'project');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="tasks"]');
    const view = page.locator('#view-tasks');
    await view.locator('.agent-new-name').fill('planner');
    await view.locator('.agent-new-planner').setChecked(true);
    await view.locator('.agent-new button[type="submit"]').click();
    await view.locator('.view-agents .agent', {hasText: 'planner'}).waitFor({timeout: WAIT_MS});
    // The form is cleared for the next agent.
    assert.equal(await view.locator('.agent-new-planner').isChecked(), false);
    const agents = await run.program.call('resource', {ref, operation: {kind: 'agents', input: null}});
    const spec = agents.find((agent) => agent.name === 'planner')?.spec;
    assert.equal(spec?.planner, true, JSON.stringify(spec));

    // A short direct request is never planned; this one joins two pieces of work.
    const objective = 'Summarise the meeting notes and list the actions for the team';
    await view.locator('.task-agent').selectOption('planner');
    await view.locator('.task-new-objective').fill(objective);
    await view.locator('.task-new button').click();
    const task = view.locator('.view-tasks .task.state-done', {hasText: objective});
    await task.waitFor({timeout: WAIT_MS});
    await task.locator('button').click();
    const detail = view.locator('.view-task-detail');
    await detail.locator('.task-title', {hasText: objective}).waitFor({timeout: WAIT_MS});
    // Without the plan the task would have answered with the first reply.
    await detail.locator('.task-result', {hasText: 'The summary is written.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});
