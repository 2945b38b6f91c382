// A turn shows the same lines while it runs and after a reload: the words
// the agent wrote before a tool call stay as a line above the call, a reply
// the turn took back is gone from both, and the answer closes it. A turn in
// Plan mode says which change it did not make.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, chooseAuto, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const ANSWER = 'The project folder is empty: there are no files in it yet.';

// What a finished turn shows: each activity line, then the answer.
async function shown(page) {
  const turn = page.locator('.turn[data-finished="true"]').last();
  await turn.waitFor({timeout: WAIT_MS});
  return {
    lines: await turn.locator('.activity-line .activity-label').allTextContents(),
    answer: await turn.locator('.from-agent').textContent(),
  };
}

describe('a turn live and reloaded', () => {
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I will look in the folder first.', tool_calls: [{name: 'files.list', arguments: {}}]},
        {content: 'Done.'},
        {content: ANSWER},
      ]),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('the live turn and the stored one show the same lines', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'What is in the folder?');
    await page.locator('.turn[data-finished="true"] .from-agent', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});
    const live = await shown(page);
    // The words come first, above the call they announced.
    assert.equal(live.lines[0], 'I will look in the folder first.', `live lines: ${live.lines}`);
    assert.equal(live.answer, ANSWER);

    await page.reload();
    await page.locator('.turn .from-agent', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});
    const stored = {
      lines: await page.locator('.turn').last().locator('.activity-line .activity-label').allTextContents(),
      answer: await page.locator('.turn').last().locator('.from-agent').textContent(),
    };
    assert.deepEqual(stored, live);
  });
});

describe('a turn in Plan mode', () => {
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'I will write it down.', tool_calls: [{name: 'files.write', arguments: {path: 'plan.md', text: 'one\n'}}]},
        {content: 'The plan: write plan.md with one line, once you allow changes.'},
      ]),
    delayMs: 5,
    prepare: async (program) => {
      const {summary} = await program.call('hello');
      await program.call('execution_mode', {mode: 'plan', revision: summary.execution_mode_revision});
    },
  });

  test('says what it did not do, live and after a reload, and changes nothing', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write plan.md');
    const held = 'Not done in Plan mode: Writing plan.md';
    await page.locator('.turn[data-finished="true"] .activity-line', {hasText: held}).waitFor({timeout: WAIT_MS});
    const live = await shown(page);
    await page.reload();
    await page.locator('.turn .activity-line', {hasText: held}).waitFor({timeout: WAIT_MS});
    const stored = {
      lines: await page.locator('.turn').last().locator('.activity-line .activity-label').allTextContents(),
      answer: await page.locator('.turn').last().locator('.from-agent').textContent(),
    };
    assert.deepEqual(stored, live);
    const folder = await run.program.projectFolder();
    assert.equal(fs.existsSync(path.join(folder, 'plan.md')), false);
  });
});
