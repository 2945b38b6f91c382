// Group chats from their view: a group made of agents of two projects, a
// post that names one of them answered by the mock model in the list as the
// host's events come (nothing is reloaded or polled), the group renamed,
// its agents ended (the view says none is live, and a post is refused in
// the host's words), and the group deleted; and the same view with a chat
// held on another computer open, whose groups are still this computer's.
import {after, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {
  WAIT_MS,
  currentRef,
  linkComputer,
  openWorkspace,
  programAndBrowser,
  startSavedRuntime,
  temporaryFolder,
  writeScript,
} from './support.js';
import {NO_LIVE_MEMBERS} from '../js/groups.js';

const ANSWER = 'Start with the title, then the first verse.';

async function makeAgent(program, name) {
  await program.call('resource', {
    ref: await currentRef(program, 'project'),
    operation: {kind: 'create_agent', input: {request_id: crypto.randomUUID(), spec: {name, role: 'writes'}}},
  });
  return (await program.call('hello')).summary.project.id;
}

describe('group chats', () => {
  // A member's turn in the group may ask the model more than once: each ask
  // gets the same answer.
  const script = Array.from({length: 16}, () => ({content: ANSWER}));
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), script), delayMs: 5});

  test('a group of two projects is made, posted to, answered, renamed, left without live agents and deleted', async () => {
    const first = await makeAgent(run.program, 'alpha');
    await run.program.call('add_project', {name: 'Second', path: temporaryFolder('qiv-page-second-')});
    const second = await makeAgent(run.program, 'beta');
    assert.notEqual(first, second);

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="groups"]');
    const view = page.locator('#view-groups');
    const status = view.locator('.group-status');
    await view.locator('.group-empty').waitFor({timeout: WAIT_MS});
    const choice = (project, agent) => view.locator(`.group-choice[data-project="${project}"][data-agent="${agent}"] input`);
    await choice(first, 'alpha').waitFor({timeout: WAIT_MS});

    // One agent is not a group: the host's words say so.
    await view.locator('.group-name').fill('Writers');
    await choice(first, 'alpha').check();
    await view.locator('.group-create').click();
    await status.locator('.tone-error', {hasText: 'a group needs two or more live agents'}).waitFor({timeout: WAIT_MS});

    await choice(second, 'beta').check();
    await view.locator('.group-create').click();
    await status.locator('.tone-success', {hasText: 'Made Writers'}).waitFor({timeout: WAIT_MS});
    const [made] = await run.program.call('groups');
    assert.equal(made.name, 'Writers');
    const byAgent = (a, b) => a.agent.localeCompare(b.agent);
    assert.deepEqual(made.members.sort(byAgent), [{project: first, agent: 'alpha'}, {project: second, agent: 'beta'}]);
    const listed = view.locator(`.group-list li[data-group="${made.id}"]`);
    await listed.waitFor({timeout: WAIT_MS});

    // The member named answers; its post arrives with the host's event.
    await view.locator('.group-text').fill('@alpha how do we start the song?');
    await view.locator('.group-send').click();
    await status.locator('p', {hasText: 'Asked alpha.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.group-post.from-person', {hasText: 'how do we start the song?'}).waitFor({timeout: WAIT_MS});
    const answer = view.locator('.group-post.from-member', {hasText: ANSWER});
    await answer.waitFor({timeout: WAIT_MS});
    assert.equal(await answer.locator('.group-speaker').textContent(), 'alpha');
    await listed.locator('.group-open-line', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});

    await view.locator('.group-name').fill('Songwriters');
    await view.locator('.group-update').click();
    await status.locator('.tone-success', {hasText: 'Saved Songwriters.'}).waitFor({timeout: WAIT_MS});
    await listed.locator('.group-open-name', {hasText: 'Songwriters'}).waitFor({timeout: WAIT_MS});
    assert.equal((await run.program.call('groups'))[0].name, 'Songwriters');

    // With its agents ended the group has no live member: a sentence says
    // so, and a post is refused in the host's words, posting nothing.
    await run.program.call('agent_end', {project: first, agent: 'alpha'});
    await run.program.call('agent_end', {project: second, agent: 'beta'});
    await listed.locator('.group-open-line', {hasText: 'no live agents'}).waitFor({timeout: WAIT_MS});
    await listed.locator('button').click();
    await view.locator('.group-none', {hasText: NO_LIVE_MEMBERS}).waitFor({timeout: WAIT_MS});
    const before = (await run.program.call('group_messages', {id: made.id})).messages.length;
    await view.locator('.group-text').fill('Anyone there?');
    await view.locator('.group-send').click();
    await status.locator('.tone-error', {hasText: 'this group has no live agents'}).waitFor({timeout: WAIT_MS});
    assert.equal((await run.program.call('group_messages', {id: made.id})).messages.length, before);

    await view.locator('.group-delete').click();
    await status.locator('.tone-success', {hasText: 'Deleted Songwriters'}).waitFor({timeout: WAIT_MS});
    await view.locator('.group-empty').waitFor({timeout: WAIT_MS});
    assert.deepEqual(await run.program.call('groups'), []);
    assert.deepEqual(run.browser.problems, []);
  });

  test("with a chat held on another computer open, a group of this computer's agents is made, answered and deleted", async () => {
    const peer = await startSavedRuntime();
    after(() => peer.stop());
    const added = await linkComputer(run.program, peer);
    const project = await makeAgent(run.program, 'gamma');
    await makeAgent(run.program, 'delta');

    const page = await openWorkspace(run.browser, run.program.address);
    const where = page.locator('#new-chat-place');
    await where.waitFor({state: 'visible', timeout: WAIT_MS});
    await where.selectOption(added.name);
    await page.locator('#new-chat').click();
    const deadline = Date.now() + WAIT_MS;
    while (!(await run.program.call('hello')).summary?.place) {
      assert.ok(Date.now() < deadline, 'no chat was opened on the other computer');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }

    await page.click('a.view-link[data-view="groups"]');
    const view = page.locator('#view-groups');
    const status = view.locator('.group-status');
    for (const agent of ['gamma', 'delta']) {
      const box = view.locator(`.group-choice[data-project="${project}"][data-agent="${agent}"] input`);
      await box.waitFor({timeout: WAIT_MS});
      await box.check();
    }
    await view.locator('.group-name').fill('Near');
    await view.locator('.group-create').click();
    await status.locator('.tone-success', {hasText: 'Made Near'}).waitFor({timeout: WAIT_MS});
    await view.locator('.group-text').fill('@delta what comes next?');
    await view.locator('.group-send').click();
    const answer = view.locator('.group-post.from-member', {hasText: ANSWER});
    await answer.waitFor({timeout: WAIT_MS});
    assert.equal(await answer.locator('.group-speaker').textContent(), 'delta');
    await view.locator('.group-delete').click();
    await status.locator('.tone-success', {hasText: 'Deleted Near'}).waitFor({timeout: WAIT_MS});
    assert.equal((await run.program.call('groups')).some((one) => one.name === 'Near'), false);
    assert.deepEqual(await peer.call('groups'), []);
    assert.deepEqual(run.browser.problems, []);
  });
});
