// The schedules in the side panel: a schedule the chat's agent makes shows
// with its status line; Run now starts one run, which the panel then shows;
// Pause and Resume steer it and Stop removes it, as the host keeps it.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, scheduleFromChat, temporaryFolder, writeScript} from './support.js';

const OBJECTIVE = 'Water the plants and note it';
const SCRIPT = [
  {content: 'I will schedule it.', tool_calls: [{name: 'agents.schedule', arguments: {objective: OBJECTIVE, every_minutes: 240}}]},
  {content: 'Scheduled: every four hours.'},
  // The run started now; two lines, so it is not asked again.
  {content: 'The plants are watered.\nI noted it in the log.'},
];

describe('side schedules', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5, prepare: chooseAuto});

  test('a schedule is run now, paused, resumed and stopped from the side panel', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const panel = page.locator('#schedules');
    await page.locator('#schedules-status', {hasText: 'Nothing is scheduled.'}).waitFor({timeout: WAIT_MS});

    const [made] = await scheduleFromChat(page, run.program, 'Every four hours, water the plants and note it.');
    // The panel learns of the schedule from the orchestrator's events alone.
    const schedule = panel.locator('.side-schedule', {hasText: OBJECTIVE});
    await schedule.waitFor({timeout: WAIT_MS});
    assert.match(await schedule.locator('.side-schedule-status').textContent(), /^next /);

    await schedule.locator('.schedule-run').click();
    const ran = schedule.locator('.side-schedule-run');
    await ran.first().waitFor({timeout: WAIT_MS});
    assert.equal(await ran.count(), 1, 'one press starts one run');
    const ref = await currentRef(run.program, 'project');
    const shown = await run.program.call('resource', {ref, operation: {kind: 'schedule', input: {schedule: made.id}}});
    assert.equal(shown.runs.length, 1);
    assert.equal(await ran.first().getAttribute('data-task'), shown.runs[0].task);
    // The run ends, and the panel follows it there.
    await schedule.locator('.side-schedule-run.state-done').waitFor({timeout: WAIT_MS});

    await schedule.locator('.schedule-pause').click();
    await schedule.locator('.side-schedule-status', {hasText: 'paused'}).waitFor({timeout: WAIT_MS});
    const [paused] = await run.program.call('resource', {ref, operation: {kind: 'schedules', input: {}}});
    assert.equal(paused.paused, true);

    await schedule.locator('.schedule-resume').click();
    await schedule.locator('.schedule-pause').waitFor({timeout: WAIT_MS});
    assert.match(await schedule.locator('.side-schedule-status').textContent(), /^next /);

    await schedule.locator('.schedule-stop').click();
    await schedule.waitFor({state: 'detached', timeout: WAIT_MS});
    await page.locator('#schedules-status', {hasText: 'Nothing is scheduled.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(await run.program.call('resource', {ref, operation: {kind: 'schedules', input: {}}}), []);
    assert.deepEqual(run.browser.problems, []);
  });
});

// The card that asks about a new schedule says when it runs, or, for a
// timing that is not valid, why not, and then offers only Deny; the person
// never approves one blind.
describe('a schedule asked about', () => {
  const ask = (timing) => ({content: 'I will schedule it.', tool_calls: [{name: 'agents.schedule', arguments: {objective: OBJECTIVE, ...timing}}]});
  const CASES = [
    {timing: {every_minutes: 2}, line: 'Run on its own, but its timing is not valid: every_minutes must be at least 5', valid: false},
    {timing: {at: '25:99'}, line: 'Run on its own, but its timing is not valid: `25:99` is not a time of day; use HH:MM, e.g. 09:00', valid: false},
    {timing: {every_minutes: 240}, line: 'Run on its own every 4 hours', valid: true},
  ];
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), CASES.flatMap((c) => [ask(c.timing), {content: 'Done.'}])),
    delayMs: 5,
  });

  test('its approval card says its timing, or why the timing is not valid', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.selectOption('#mode', 'manual');
    await page.waitForSelector('body[data-mode="manual"]');
    const card = page.locator('.approval-card');
    const finished = page.locator('.turn[data-finished="true"]');
    for (const [i, c] of CASES.entries()) {
      await page.fill('#input', `Water the plants, ${JSON.stringify(c.timing)}.`);
      await page.press('#input', 'Enter');
      await card.waitFor({timeout: WAIT_MS});
      assert.equal((await card.locator('.approval-line').textContent()).split('\n')[0], c.line, JSON.stringify(c.timing));
      // A timing that is not valid cannot run however it is allowed: the
      // card offers only Deny.
      const choices = await card.locator('button').allTextContents();
      if (c.valid) {
        assert.ok(choices.includes('Allow once'), choices.join(', '));
        await card.locator('button', {hasText: 'Allow once'}).click();
      } else {
        assert.deepEqual(choices, ['Deny'], JSON.stringify(c.timing));
        await card.locator('button', {hasText: 'Deny'}).click();
      }
      await finished.nth(i).waitFor({timeout: WAIT_MS});
    }
    assert.deepEqual(run.browser.problems, []);
  });
});
