// Calls from the page: a call of the chat opens what the store kept of it
// and its picture; the project's tools are listed beside the plugins and
// one runs by hand; the last picture of the application in use is asked for
// beside the computer use.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const SCRIPT = [
  {content: 'Writing the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: 'one\ntwo\n'}}]},
  {content: 'The notes are written.'},
];

// The page's status line once it says something other than `before`.
async function statusAfter(page, selector, before = '') {
  await page.waitForFunction(
    ([selector, before]) => {
      const text = document.querySelector(selector)?.textContent ?? '';
      return text !== '' && text !== before && !text.startsWith('Running');
    },
    [selector, before],
    {timeout: WAIT_MS},
  );
  return page.locator(selector).textContent();
}

describe('calls and tools from the page', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5, prepare: chooseAuto});

  test("a chat's call opens its stored record, and its picture says when there is none", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write the notes.');
    const turn = page.locator('.turn[data-finished="true"]').last();
    await turn.waitFor({timeout: WAIT_MS});
    await turn.locator('.turn-trace-open').click();
    await turn.locator('.trace-lines .call-open', {hasText: 'files.write'}).click();
    await turn.locator('.call-json').waitFor({timeout: WAIT_MS});

    await turn.locator('.call-invocation').click();
    const recorded = turn.locator('.invocation-json');
    await recorded.waitFor({timeout: WAIT_MS});
    const stored = JSON.parse(await recorded.textContent());
    assert.equal(stored.action, 'files.write');
    assert.equal(stored.status, 'ok');
    // The same record the host answers for that call.
    const again = await run.program.call('resource', {ref: await currentRef(run.program, 'invocation', stored.id), operation: {kind: 'invocation', input: null}});
    assert.equal(again.id, stored.id);

    // A write makes no picture.
    await turn.locator('.call-picture').click();
    await turn.locator('.call-stored .tone-error', {hasText: 'that picture is no longer available'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  test("the project's tools are listed in the host's order and one runs by hand", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#plugins-open');
    const list = page.locator('#tool-list');
    await list.locator('.tool[data-name="files.read"]').waitFor({timeout: WAIT_MS});
    const tools = await run.program.call('resource', {ref: await currentRef(run.program, 'project'), operation: {kind: 'tools', input: null}});
    const shown = await list.locator('.tool').evaluateAll((rows) => rows.map((row) => row.dataset.name));
    assert.deepEqual(shown, tools.map((tool) => tool.name));
    assert.ok(shown.includes('process.start'), shown.join(', '));

    await list.locator('.tool[data-name="files.read"] .tool-use').click();
    assert.equal(await list.locator('.tool-action').inputValue(), 'files.read');
    await list.locator('.tool-input').fill('{path: notes.md}');
    await list.locator('.tool-run button[type="submit"]').click();
    assert.match(await statusAfter(page, '#tool-list .tool-status'), /^The input is not JSON: /);

    await list.locator('.tool-input').fill('{"path": "notes.md"}');
    await list.locator('.tool-run button[type="submit"]').click();
    await page.locator('#tool-list .tool-status', {hasText: 'files.read ran.'}).waitFor({timeout: WAIT_MS});
    assert.match(await list.locator('.tool-result').textContent(), /one/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('the last picture of the application in use is asked for beside the computer use', async () => {
    // This program has no computer use: the page is told it has, and the
    // picture is asked of the program itself.
    const page = await run.browser.newPage();
    await page.route('**/rpc', (route) =>
      route.request().postDataJSON()?.method === 'computer_context'
        ? route.fulfill({json: {ok: true, result: {on: true, app: 'Mail', permission: 'allowed', sample_failed: false}}})
        : route.continue(),
    );
    await page.goto(run.program.address);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    const view = page.locator('#computers');
    await view.locator('.computer-picture', {hasText: 'Picture of Mail'}).click();
    await page.waitForFunction(() => document.querySelector('#computers .computers-status')?.textContent !== '', null, {timeout: WAIT_MS});
    assert.equal(await view.locator('.computers-status').textContent(), 'no picture of Mail yet');
    assert.equal(await view.locator('.computer-picture-image').count(), 0);
  });
});
