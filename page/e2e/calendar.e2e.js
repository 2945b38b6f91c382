// The calendar of a project: a schedule the chat's agent makes shows in the
// Calendar view with its status and its planned start, and opens on its runs.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, scheduleFromChat, temporaryFolder, writeScript} from './support.js';

const OBJECTIVE = 'Count the stock and send a summary';
const SCRIPT = [
  {content: 'I will schedule it.', tool_calls: [{name: 'agents.schedule', arguments: {objective: OBJECTIVE, every_minutes: 120}}]},
  {content: 'Scheduled: every two hours.'},
];

describe('calendar', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5, prepare: chooseAuto});

  test('a schedule shows with its planned starts and opens on its runs', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="calendar"]');
    const view = page.locator('#view-calendar');
    await view.locator('.calendar-status', {hasText: 'Nothing is planned'}).waitFor({timeout: WAIT_MS});

    await page.click('a.view-link[data-view="chat"]');
    await scheduleFromChat(page, run.program, 'Every two hours, count the stock and send me a summary.');
    const ref = await currentRef(run.program, 'project');

    await page.click('a.view-link[data-view="calendar"]');
    const schedule = view.locator('.calendar-schedule', {hasText: OBJECTIVE});
    await schedule.waitFor({timeout: WAIT_MS});
    assert.match(await schedule.locator('.calendar-schedule-status').textContent(), /^next /);
    const planned = view.locator('.calendar-event.state-planned', {hasText: OBJECTIVE});
    await planned.first().waitFor({timeout: WAIT_MS});
    assert.ok((await planned.count()) > 1, 'every two hours over two weeks is many planned starts');
    assert.match(await planned.first().getAttribute('title'), /Scheduled start/);

    await schedule.locator('button').click();
    await view.locator('.calendar-runs', {hasText: 'It has not run yet.'}).waitFor({timeout: WAIT_MS});

    // The page asked the host for the same document it draws.
    const now = Date.now();
    const doc = await run.program.call('resource', {
      ref,
      operation: {kind: 'schedules', input: {calendar: {from_ms: now, to_ms: now + 86_400_000, timezone: 'UTC'}}},
    });
    assert.equal(doc.type, 'qiv.calendar');
    assert.ok(doc.events.every((event) => event.start.endsWith('Z')));
    await assert.rejects(
      run.program.call('resource', {ref, operation: {kind: 'schedules', input: {calendar: null}}}),
      /Calendar needs from_ms/,
    );
    assert.deepEqual(run.browser.problems, []);
  });
});
