// An automation from the Automations view: its draft validated with the
// host's messages, previewed, saved (and listed) and run, each answer or
// refusal shown as the host words it, and a run's steps with their state;
// then started every day: previewed with its coming runs, its grant
// prepared, activated, paused and revoked. A run is followed and continued,
// a start left pending is withdrawn, and a webhook automation is tried on a
// body. A schedule an agent made is turned into an automation. A run's line
// follows the run to its end, however it ends.
// QIV_PAGE_UPDATE_REFERENCE=1 writes the screenshot reference.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {WAIT_MS, chooseAuto, compareWithReference, currentRef, openWorkspace, programAndBrowser, scheduleFromChat, temporaryFolder, writeScript} from './support.js';
import {draftOf, previewLines} from '../js/automations.js';

const reference = path.join(path.dirname(fileURLToPath(import.meta.url)), 'automations.png');
const SCRIPT = [{content: 'The list has three things in it.\n\nAsk me for more.'}];

// What the host answers the call, or the error it words.
async function hostSays(program, kind, input) {
  try {
    return {answer: await program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}})};
  } catch (error) {
    return {error: error.message};
  }
}

describe('automations', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a draft is validated, previewed, saved and run from the view', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    assert.match(await view.locator('.automation-empty').textContent(), /No automations saved yet/);

    // A draft without a name: the host's own words say why it cannot be saved.
    await view.locator('.automation-prompt').fill('Make a list');
    await view.locator('.automation-validate').click();
    const unnamed = await hostSays(run.program, 'automation_validate', {draft: draftOf({name: '', prompt: 'Make a list'})});
    assert.equal(unnamed.answer.can_save, false);
    await messages.locator('.tone-error', {hasText: unnamed.answer.issues[0].message}).waitFor({timeout: WAIT_MS});

    await view.locator('.automation-name').fill('Daily list');
    await view.locator('.automation-validate').click();
    await messages.locator('.tone-success', {hasText: 'It can be saved.'}).waitFor({timeout: WAIT_MS});

    const draft = draftOf({name: 'Daily list', prompt: 'Make a list'});
    await view.locator('.automation-preview').click();
    const previewed = await hostSays(run.program, 'automation_preview', {draft});
    assert.equal(previewed.error, undefined);
    assert.deepEqual(previewed.answer.next, []);
    await messages.locator('p', {hasText: previewLines(previewed.answer)[0]}).waitFor({timeout: WAIT_MS});
    await messages.locator('p', {hasText: previewed.answer.digest}).waitFor({timeout: WAIT_MS});

    await view.locator('.automation-save').click();
    await messages.locator('.tone-success', {hasText: 'Saved Daily list, revision 1.'}).waitFor({timeout: WAIT_MS});
    const listed = view.locator('.automation-list li', {hasText: 'Daily list'});
    await listed.waitFor({timeout: WAIT_MS});
    assert.match(await listed.textContent(), /revision 1/);
    const automation = await listed.getAttribute('data-automation');

    // The run: its steps with their state, or the host's refusal as it words
    // it, the same as for a twin of the automation the test runs itself.
    await view.locator('.automation-run-start').click();
    const twin = await hostSays(run.program, 'automation_save', {draft, request: 'twin'});
    assert.notEqual(twin.answer.automation, automation);
    const started = await hostSays(run.program, 'automation_run', {automation: twin.answer.automation, expected: 1, request: 'twin-run', inputs: {}});
    if (started.error) {
      await messages.locator('.tone-error', {hasText: started.error}).waitFor({timeout: WAIT_MS});
      // Run again: the start kept pending is taken up, not refused as another.
      await view.locator('.automation-run-start').click();
      await messages.locator('.tone-muted', {hasText: 'Starting the run'}).waitFor({state: 'detached', timeout: WAIT_MS});
      assert.equal(await messages.locator('.tone-error').textContent(), started.error);
    } else {
      await view.locator('.automation-steps li').first().waitFor({timeout: WAIT_MS});
      assert.equal(await view.locator('.automation-steps li').count(), started.answer.steps.length);
    }
    // A run's long id stays within the Runs column.
    await view.locator('.automation-runs li').first().waitFor({timeout: WAIT_MS});
    const widths = await view.locator('.automation-history').evaluate((column) => ({
      column: column.getBoundingClientRect().right,
      text: Math.max(...[...column.querySelectorAll('.automation-runs li')].map((li) => li.getBoundingClientRect().left + li.scrollWidth)),
    }));
    assert.ok(widths.text <= widths.column + 0.5, `the runs reach ${widths.text}, beyond the column's ${widths.column}`);

    // Every day at 09:00: the preview lists the coming runs, the grant is
    // prepared for review and switched on, paused and revoked.
    await view.locator('.automation-at').fill('09:00');
    const daily = draftOf({name: 'Daily list', prompt: 'Make a list', at: '09:00'});
    const coming = await hostSays(run.program, 'automation_preview', {draft: daily});
    assert.equal(coming.answer.next.length, 3);
    await view.locator('.automation-preview').click();
    await messages.locator('p', {hasText: previewLines(coming.answer)[0]}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-activate').click();
    await messages.locator('.tone-warning', {hasText: 'Prepare the automation before activating it.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-save').click();
    await messages.locator('.tone-success', {hasText: 'Saved Daily list, revision 2.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-prepare').click();
    await messages.locator('.tone-success', {hasText: 'Prepared revision 2'}).waitFor({timeout: WAIT_MS});
    const grant = view.locator('.automation-grant');
    assert.equal(await grant.locator('.automation-grant-phase').textContent(), 'prepared');
    await view.locator('.automation-activate').click();
    await messages.locator('.tone-success', {hasText: 'Active: its schedule starts it.'}).waitFor({timeout: WAIT_MS});
    const active = await hostSays(run.program, 'automation_get', {automation});
    assert.equal(active.answer.activation.phase, 'active');
    assert.equal(active.answer.entry.definition.enabled, true);
    assert.equal(await grant.locator('.automation-grant-phase').textContent(), 'active');
    await view.locator('.automation-pause').click();
    await messages.locator('.tone-success', {hasText: 'Paused: Activate resumes it.'}).waitFor({timeout: WAIT_MS});
    assert.equal((await hostSays(run.program, 'automation_get', {automation})).answer.entry.definition.enabled, false);
    await view.locator('.automation-revoke').click();
    await messages.locator('.tone-success', {hasText: 'Revoked'}).waitFor({timeout: WAIT_MS});
    assert.equal((await hostSays(run.program, 'automation_get', {automation})).answer.activation.phase, 'revoked');
    // A revoked grant is not switched on again.
    await view.locator('.automation-activate').click();
    await messages.locator('.tone-error', {hasText: 'the activation changed; review it again'}).waitFor({timeout: WAIT_MS});

    // The list is the host's: it is there again after a reload.
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await page.click('a.view-link[data-view="automations"]');
    await view.locator(`.automation-list li[data-automation="${automation}"] button`).click();
    assert.equal(await view.locator('.automation-prompt').inputValue(), 'Make a list');
    assert.equal(await view.locator('.automation-at').inputValue(), '09:00');
    await view.locator('.automation-grant-phase', {hasText: 'revoked'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-history').locator('h4', {hasText: 'Runs'}).waitFor({timeout: WAIT_MS});
    compareWithReference(
      // The waiting list's order among items of one moment is not fixed.
      await page.screenshot({mask: [page.locator('#session-title'), page.locator('#chat-list'), page.locator('#attention')]}),
      reference,
    );
    assert.deepEqual(run.browser.problems, []);
  });

  test('a run is followed and continued, a pending start withdrawn and a webhook body tried', async () => {
    // Saved by the host: a start by hand whose run waits for an approval, a
    // start of it left pending as a lost answer leaves it, and a webhook
    // automation whose step reads its body.
    const asking = await hostSays(run.program, 'automation_save', {
      draft: draftOf({name: 'Ask first', prompt: 'Tidy the notes', approval: 'Tidy now?'}),
      request: 'save-asking',
    });
    const waiting = await hostSays(run.program, 'automation_save', {draft: draftOf({name: 'Left waiting', prompt: 'Sort the mail'}), request: 'save-waiting'});
    const lost = {automation: waiting.answer.automation, expected: 1, request: 'lost-start', inputs: {}};
    assert.equal((await hostSays(run.program, 'automation_begin_start', lost)).error, undefined);
    const hook = await hostSays(run.program, 'automation_save', {
      request: 'save-hook',
      draft: {
        name: 'On a call',
        trigger: {kind: 'webhook'},
        inputs: [{name: 'body', port: 'text', required: true}],
        steps: [{id: 's1', name: 'Ask', action: {kind: 'approval', title: 'Go?', inputs: [{kind: 'input', name: 'body', port: 'text'}]}}],
      },
    });
    assert.equal(hook.error, undefined);

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    const open = (automation) => view.locator(`.automation-list li[data-automation="${automation}"] button`).click();

    // Run: the run waits for its approval, and is continued from there.
    await open(asking.answer.automation);
    await view.locator('.automation-run-start').click();
    const state = view.locator('.automation-run-state');
    await state.waitFor({timeout: WAIT_MS});
    const runId = (await state.textContent()).split(' · ')[0];
    await view.locator('.automation-continue').click();
    await messages.locator('p', {hasText: `Run ${runId}: `}).waitFor({timeout: WAIT_MS});
    const stored = await hostSays(run.program, 'automation_execution', {run: runId});
    assert.equal(await state.textContent(), `${runId} · ${stored.answer.phase}`);
    // The run opens from the automation's runs, as the host holds it.
    await view.locator('.automation-runs .automation-run-id', {hasText: runId}).click();
    await view.locator('.automation-steps li').first().waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-steps li').count(), stored.answer.steps.length);

    // The start left pending: withdrawn, so it never runs.
    await open(waiting.answer.automation);
    await view.locator('.automation-withdraw').click();
    await messages.locator('.tone-success', {hasText: 'Withdrawn: that start never runs.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-withdraw').count(), 0);
    assert.equal((await hostSays(run.program, 'automation_begin_start', lost)).error, 'review the current revision and use a new start request');

    // The webhook automation, tried on a body: what its revision takes, and
    // the host's refusal of a body it cannot read.
    await open(hook.answer.automation);
    const body = {body: {kind: 'text', value: 'hi'}};
    await view.locator('.automation-try-body').fill(JSON.stringify(body));
    await view.locator('.automation-try-send').click();
    const tried = await hostSays(run.program, 'automation_preview_inputs', {automation: hook.answer.automation, expected: 1, inputs: body});
    assert.equal(tried.error, undefined);
    await view.locator('.automation-try-result', {hasText: `Revision ${tried.answer.revision} takes it.`}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-try-bindings li').count(), tried.answer.bindings.length);
    await view.locator('.automation-try-body').fill('{"body": 3}');
    await view.locator('.automation-try-send').click();
    const refused = await hostSays(run.program, 'automation_preview_inputs', {automation: hook.answer.automation, expected: 1, inputs: {body: 3}});
    assert.ok(refused.error);
    await messages.locator('.tone-error', {hasText: refused.error}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a schedule made an automation', () => {
  const OBJECTIVE = 'Water the plants and note it';
  const SCHEDULING = [
    {content: 'I will schedule it.', tool_calls: [{name: 'agents.schedule', arguments: {objective: OBJECTIVE, every_minutes: 240}}]},
    {content: 'Scheduled: every four hours.'},
  ];
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCHEDULING), delayMs: 5, prepare: chooseAuto});

  test('the host derives its draft, and saving it adopts the schedule once', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const [made] = await scheduleFromChat(page, run.program, 'Every four hours, water the plants and note it.');
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    const offered = view.locator(`.automation-schedules li[data-schedule="${made.id}"]`);
    await offered.waitFor({timeout: WAIT_MS});

    await offered.locator('.automation-adopt').click();
    const projected = await hostSays(run.program, 'automation_get', {legacy_schedule: made.id});
    assert.equal(projected.error, undefined);
    await messages.locator('p', {hasText: 'From the schedule'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-name').inputValue(), projected.answer.legacy.draft.name);
    assert.equal(await view.locator('.automation-prompt').inputValue(), OBJECTIVE);
    assert.equal(await view.locator('.automation-at').isDisabled(), true, 'its timing is the schedule\'s');

    await view.locator('.automation-name').fill('Plants');
    await view.locator('.automation-save').click();
    await messages.locator('p', {hasText: 'Saved Plants, revision 1'}).waitFor({timeout: WAIT_MS});
    const listed = view.locator('.automation-list li', {hasText: 'Plants'});
    await listed.waitFor({timeout: WAIT_MS});
    const automation = await listed.getAttribute('data-automation');
    const saved = await hostSays(run.program, 'automations', {});
    const entry = saved.answer.entries.find((one) => one.definition.id === automation);
    assert.equal(entry.definition.schedule, made.id);
    assert.equal(entry.revision.legacy.schedule, made.id);
    assert.equal(entry.revision.draft.steps[0].action.target.name, made.agent);

    // Opened again and renamed, it keeps the schedule's agent and steps.
    await view.locator('.automation-new').click();
    await view.locator(`.automation-list li[data-automation="${automation}"] .automation-open`).click();
    assert.equal(await view.locator('.automation-name').inputValue(), 'Plants');
    await view.locator('.automation-name').fill('Plants kept');
    await view.locator('.automation-save').click();
    await messages.locator('p', {hasText: 'Saved Plants kept, revision 2'}).waitFor({timeout: WAIT_MS});
    const resaved = (await hostSays(run.program, 'automations', {})).answer.entries.find((one) => one.definition.id === automation);
    assert.deepEqual(resaved.revision.draft.steps.map((step) => step.id), entry.revision.draft.steps.map((step) => step.id));
    assert.equal(resaved.revision.draft.steps[0].action.target.name, made.agent);

    // A second automation of the same schedule is refused in the host's words.
    await offered.locator('.automation-adopt').click();
    await messages.locator('p', {hasText: 'From the schedule'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-save').click();
    await messages.locator('.tone-error', {hasText: 'the schedule changed or already has an automation; reload before saving'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-list li').count(), 1);

    // An answer that lost its draft on the way is said, and the form stays.
    const withoutDraft = (value) => {
      if (!value || typeof value !== 'object') return;
      if (value.legacy && typeof value.legacy === 'object') delete value.legacy.draft;
      Object.values(value).forEach(withoutDraft);
    };
    await page.route('**/rpc', async (route) => {
      if (!(route.request().postData() ?? '').includes('legacy_schedule')) return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      withoutDraft(envelope);
      return route.fulfill({response, json: envelope});
    });
    await view.locator('.automation-new').click();
    await view.locator('.automation-name').fill('Left as it was');
    await offered.locator('.automation-adopt').click();
    await messages.locator('.tone-error', {hasText: 'The host sent no draft for this schedule'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-name').inputValue(), 'Left as it was');
    await page.unroute('**/rpc');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("a run's line", () => {
  // The second agent step to ask is answered at more length than the step
  // after it may take in, so that run fails in the host's words.
  const SCRIPT_OF_RUNS = [{content: 'Listed.'}, {content: 'word '.repeat(60000)}, {content: 'Listed again.'}];
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT_OF_RUNS), delayMs: 0});

  // Each run waits for its approval with its line shown, is answered from
  // elsewhere, and its line follows it to its end.
  const ENDINGS = [
    {name: 'Ends well', decision: 'allow_once', says: 'completed', tone: 'tone-success'},
    {name: 'Takes in too much', decision: 'allow_once', says: 'failed: the bound step input exceeds the execution limit', tone: 'tone-error'},
    {name: 'Turned down', decision: 'deny', says: 'cancelled', tone: 'tone-warning'},
  ];

  test('says how the run ended: completed, failed with why, cancelled', async () => {
    const saved = [];
    for (const ending of ENDINGS) {
      const draft = draftOf({name: ending.name, prompt: 'Write the list', approval: 'Go ahead?'});
      draft.steps.push({id: 'hand-in', name: 'Hand in', action: {kind: 'result', inputs: [{kind: 'step', step: 'work', port: 'text'}]}});
      const made = await hostSays(run.program, 'automation_save', {draft, request: `save-${ending.name}`});
      assert.equal(made.error, undefined);
      saved.push(made.answer.automation);
    }
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const line = view.locator('.automation-messages .automation-message');

    for (const [i, ending] of ENDINGS.entries()) {
      await view.locator(`.automation-list li[data-automation="${saved[i]}"] button`).click();
      await view.locator('.automation-run-start').click();
      await line.filter({hasText: /: waiting_approval$/}).waitFor({timeout: WAIT_MS});
      const runId = /^Run (\S+): /.exec(await line.textContent())[1];
      const {answer: waiting} = await hostSays(run.program, 'automation_execution', {run: runId});
      const question = waiting.steps.find((step) => step.phase === 'waiting_approval')?.question?.id;
      assert.ok(question, JSON.stringify(waiting.steps));
      await run.program.call('approve', {id: question, decision: ending.decision});

      await view.locator(`.automation-messages .${ending.tone}`, {hasText: `Run ${runId}: ${ending.says}`}).waitFor({timeout: WAIT_MS});
      assert.deepEqual(await line.allTextContents(), [`Run ${runId}: ${ending.says}`], ending.name);
      const {answer: ended} = await hostSays(run.program, 'automation_execution', {run: runId});
      assert.equal(`Run ${ended.id}: ${ended.phase}${ended.error ? `: ${ended.error}` : ''}`, `Run ${runId}: ${ending.says}`);
    }
    assert.deepEqual(run.browser.problems, []);
  });

  // A run's id is 64 hex digits after "ar-": its line breaks inside the
  // view, beside the side panel and on a phone's width, and is read whole.
  test('wraps inside the view at 1280 and 390 px', async () => {
    const made = await hostSays(run.program, 'automation_save', {draft: draftOf({name: 'Long line', prompt: 'Write the list'}), request: 'save-long-line'});
    assert.equal(made.error, undefined);
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    await view.locator(`.automation-list li[data-automation="${made.answer.automation}"] button`).click();
    await view.locator('.automation-run-start').click();
    const line = view.locator('.automation-messages .automation-message', {hasText: /^Run ar-[0-9a-f]{64}: completed$/});
    await line.waitFor({timeout: WAIT_MS});
    const problems = [];
    for (const size of [{width: 1280, height: 800}, {width: 390, height: 844}]) {
      await page.setViewportSize(size);
      const seen = await line.evaluate((node) => {
        const views = document.getElementById('views');
        const room = views.getBoundingClientRect();
        const box = node.getBoundingClientRect();
        return {wider: node.scrollWidth - node.clientWidth, right: box.right, edge: room.left + views.clientWidth, sideways: views.scrollWidth - views.clientWidth};
      });
      if (seen.wider > 1) problems.push(`${size.width}: the line is ${seen.wider} px wider than its box`);
      if (seen.right > seen.edge + 1) problems.push(`${size.width}: the line ends at ${seen.right} px, past the view's ${seen.edge} px`);
      if (seen.sideways > 1) problems.push(`${size.width}: the view scrolls sideways by ${seen.sideways} px`);
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(run.browser.problems, []);
  });
});
