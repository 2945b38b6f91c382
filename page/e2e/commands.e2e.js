// The chat commands that show the session, in Chromium against the real
// program and the mock model: /help draws its table and a chosen row runs
// its command line, with the pointer or from the keyboard, and says so when
// the program has stopped; /status shows its fields before and after a turn,
// /clear empties the view while the conversation goes on, and /context's
// meter reads in token counts.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {tokenCount} from '../js/reports.js';
import {CONNECTION_ENDED} from '../js/transport.js';
import {WAIT_MS, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const lastReport = (page) => page.locator('#transcript .live .report').last();

// The command lines the page sends from now on, in order.
function commandLines(page) {
  const lines = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/rpc')) return;
    const body = JSON.parse(request.postData() ?? '{}');
    if (body.method === 'command') lines.push(body.params.line);
  });
  return lines;
}

// The label and value pairs of the last report's fields.
async function reportFields(page) {
  const report = lastReport(page);
  await report.locator('.block-fields').first().waitFor({timeout: WAIT_MS});
  const labels = await report.locator('.block-fields dt').allTextContents();
  const values = await report.locator('.block-fields dd').allTextContents();
  return Object.fromEntries(labels.map((label, i) => [label, values[i]]));
}

describe('the session commands', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello from the mock.'}]),
    delayMs: 5,
  });

  test('help lists the commands, status shows the session, clear keeps the conversation', async () => {
    const page = await openWorkspace(run.browser, run.program.address);

    await sendMessage(page, '/help');
    const statusRow = lastReport(page).locator('.block-table tr.runs-command', {hasText: '/status'});
    await statusRow.waitFor({timeout: WAIT_MS});
    assert.equal(await lastReport(page).locator('.block-heading').first().textContent(), 'Session');
    const cells = await statusRow.locator('td').allTextContents();
    assert.deepEqual(cells, ['/status', 'Agent, model, session and context at a glance']);
    await statusRow.click();
    await page.locator('#transcript .live .report dt', {hasText: 'allowed'}).waitFor({timeout: WAIT_MS});
    const before = await reportFields(page);
    assert.deepEqual(Object.keys(before), ['model', 'project', 'session', 'context', 'allowed', 'detail']);
    assert.match(before.context, / \(next request\)$/);
    assert.equal(before.allowed, 'nothing pre-approved');
    assert.match(before.session, /^\S{8} · 0 turns$/);

    await sendMessage(page, 'Say hello');
    await page.locator('#transcript .live .turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    await sendMessage(page, '/clear');
    await page.waitForFunction(() => !document.querySelector('#transcript .live .turn, #transcript .live .report'), null, {
      timeout: WAIT_MS,
    });

    await sendMessage(page, '/status');
    await page.locator('#transcript .live .report dt', {hasText: 'allowed'}).waitFor({timeout: WAIT_MS});
    const after = await reportFields(page);
    assert.match(after.session, / · 1 turns$/);
    assert.deepEqual(run.browser.problems, []);
  });

  // Rows of the commands view, each run as if typed: one whose command wants
  // words after it answers as that command answers its bare line.
  const HELP_ROWS = [
    {line: '/status', shown: (report) => report.locator('.block-fields dt', {hasText: 'allowed'})},
    {line: '/rename', shown: (report, said) => report.locator('.block-text', {hasText: said.report.blocks[0].text})},
  ];

  test("a row of the commands view runs its command line, and the message box keeps what it holds", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const lines = commandLines(page);
    for (const row of HELP_ROWS) {
      lines.length = 0;
      await sendMessage(page, '/help');
      const help = lastReport(page);
      const chosen = help.locator('.block-table tr.runs-command').filter({
        has: page.locator('td:first-child', {hasText: new RegExp(`^${row.line}( |$)`)}),
      });
      await chosen.waitFor({timeout: WAIT_MS});
      await page.fill('#input', 'a draft of mine');
      await chosen.click();
      await page.waitForFunction(() => document.querySelectorAll('#transcript .live .report').length >= 2, null, {timeout: WAIT_MS});
      const said = await run.program.call('command', {line: row.line});
      await row.shown(lastReport(page), said).waitFor({timeout: WAIT_MS});
      assert.deepEqual(lines, ['/help', row.line], row.line);
      assert.equal(await page.inputValue('#input'), 'a draft of mine', row.line);
      await page.fill('#input', '');
      await sendMessage(page, '/clear');
      await page.waitForFunction(() => !document.querySelector('#transcript .live .report'), null, {timeout: WAIT_MS});
    }
    assert.deepEqual(run.browser.problems, []);
  });

  // What has the focus, as the person meets it: a row by its cells' text,
  // anything else by its tag and its text.
  const focused = (page) =>
    page.evaluate(() => {
      const node = document.activeElement;
      return node?.tagName === 'TR' ? `row ${[...node.cells].map((cell) => cell.textContent).join(' ')}` : `${node?.tagName.toLowerCase()} ${node?.textContent}`.trim();
    });

  // Reports whose tables hold rows to choose (the commands view, the
  // sessions), and one whose rows run nothing: the rows with a command line
  // and the report's buttons, as the host answers them, are what Tab and
  // Shift+Tab reach in order between the transcript and the message box.
  const REPORTS = ['/help', '/sessions', '/connect'];

  test('the rows of a report that run a line are reached with Tab and Shift+Tab, are buttons to a screen reader, and run on Enter and Space', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const lines = commandLines(page);
    for (const line of REPORTS) {
      const {report: answered} = await run.program.call('command', {line});
      const reachable = answered.blocks.flatMap((block) => {
        if (block.type === 'table') return block.rows.filter((row) => row.command).map((row) => `row ${row.cells.map((cell) => cell.text).join(' ')}`);
        if (block.type === 'actions') return block.actions.map((action) => `button ${action.label}`);
        return [];
      });
      const plain = answered.blocks.filter((block) => block.type === 'table').flatMap((block) => block.rows.filter((row) => !row.command));
      await sendMessage(page, line);
      const report = lastReport(page);
      await report.locator('.block-table').first().waitFor({timeout: WAIT_MS});
      assert.equal(await report.getByRole('button').count(), reachable.length, line);
      assert.equal(await report.locator('tbody tr:not([role="button"])').count(), plain.length, line);

      // Back from the message box through the report and out of it, and
      // forward again to the message box.
      await page.focus('#input');
      const back = [];
      for (let i = 0; i < reachable.length; i += 1) {
        await page.keyboard.press('Shift+Tab');
        back.push(await focused(page));
      }
      assert.deepEqual(back.reverse(), reachable, `${line}: Shift+Tab`);
      await page.keyboard.press('Shift+Tab');
      assert.equal(await report.evaluate((node) => node.contains(document.activeElement)), false, `${line}: Shift+Tab leaves the report`);
      const forward = [];
      for (let i = 0; i <= reachable.length; i += 1) {
        await page.keyboard.press('Tab');
        forward.push(await focused(page));
      }
      assert.deepEqual(forward, [...reachable, 'textarea'], `${line}: Tab`);
      await sendMessage(page, '/clear');
      await page.waitForFunction(() => !document.querySelector('#transcript .live .report'), null, {timeout: WAIT_MS});
    }

    // Enter and Space run a chosen row's line, once each.
    for (const [key, chosen] of [['Enter', '/status'], ['Space', '/rename']]) {
      lines.length = 0;
      await sendMessage(page, '/help');
      const row = lastReport(page).getByRole('button', {name: new RegExp(`^${chosen} `)});
      await row.waitFor({timeout: WAIT_MS});
      await row.focus();
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.querySelectorAll('#transcript .live .report').length >= 2, null, {timeout: WAIT_MS});
      assert.deepEqual(lines, ['/help', chosen], key);
      assert.equal(await page.inputValue('#input'), '', `${key} typed nothing into the message box`);
      await sendMessage(page, '/clear');
      await page.waitForFunction(() => !document.querySelector('#transcript .live .report'), null, {timeout: WAIT_MS});
    }
    assert.deepEqual(run.browser.problems, []);
    // Its event stream would hold one of the browser's six connections to
    // the program that the later tests' pages need.
    await page.close();
  });

  // The ring a row reached with Tab shows, against the ground it lies on:
  // a focus ring needs a contrast of 3 to 1 to be seen.
  test('a row reached with Tab shows a ring that stands out of its ground, light and dark', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/help');
    const row = lastReport(page).getByRole('button', {name: /^\/status /});
    await row.waitFor({timeout: WAIT_MS});
    const seen = [];
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({colorScheme: scheme});
      await page.focus('#input');
      while (!(await row.evaluate((node) => node === document.activeElement))) await page.keyboard.press('Shift+Tab');
      const ring = await row.evaluate((node) => {
        // "rgb(r, g, b)" or, for a mixed colour, "color(srgb r g b)" in 0..1.
        const rgb = (text) => {
          const [r, g, b, alpha] = (text.match(/[\d.]+/g) ?? []).map(Number);
          const scale = text.startsWith('color(srgb') ? 255 : 1;
          return [r * scale, g * scale, b * scale, alpha];
        };
        const luminance = ([r, g, b]) => {
          const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
          return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
        };
        let ground = node;
        while (ground && (rgb(getComputedStyle(ground).backgroundColor)[3] === 0 || getComputedStyle(ground).backgroundColor === 'transparent')) ground = ground.parentElement;
        const style = getComputedStyle(node);
        const [a, b] = [luminance(rgb(style.outlineColor)), luminance(rgb(getComputedStyle(ground ?? document.body).backgroundColor))];
        return {style: style.outlineStyle, width: parseFloat(style.outlineWidth), contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)};
      });
      seen.push(`${scheme}: ${ring.style} ${ring.width >= 2 ? 'wide' : 'thin'}${ring.contrast >= 3 ? '' : `, contrast ${ring.contrast.toFixed(2)}`}`);
    }
    assert.deepEqual(seen, ['light: solid wide', 'dark: solid wide']);
    await page.emulateMedia({colorScheme: 'light'});
    await page.close();
  });

  test('a table without column titles has no header row; an action ending in a placeholder runs the text before it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const lines = commandLines(page);
    await sendMessage(page, '/sessions');
    const action = lastReport(page).locator('.block-actions button', {hasText: 'switch to a session'});
    await action.waitFor({timeout: WAIT_MS});
    // Its table's columns have no titles: no header row.
    assert.equal(await lastReport(page).locator('.block-table tbody tr').count() > 0, true);
    assert.equal(await lastReport(page).locator('.block-table thead').count(), 0);
    await action.click();
    await page.waitForFunction(() => document.querySelectorAll('#transcript .live .report').length >= 2, null, {
      timeout: WAIT_MS,
    });
    assert.deepEqual(lines, ['/sessions', '/resume ']);
    assert.deepEqual(run.browser.problems, []);
  });

  test("the context meter's label is the used and the total as token counts", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Say hello');
    await page.locator('#transcript .live .turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    const answered = page.waitForResponse(
      (response) => response.url().endsWith('/rpc') && JSON.parse(response.request().postData() ?? '{}').params?.line === '/context',
    );
    await sendMessage(page, '/context');
    const reply = await (await answered).json();
    const meterIn = (value) =>
      value?.type === 'meter' ? value : typeof value === 'object' && value ? Object.values(value).map(meterIn).find(Boolean) : undefined;
    const meter = meterIn(reply);
    assert.ok(meter && meter.total > 1000, JSON.stringify(reply));
    const shown = lastReport(page).locator('.block-meter');
    await shown.waitFor({timeout: WAIT_MS});
    const texts = await shown.locator('span').allTextContents();
    assert.deepEqual(texts, [meter.label, `${tokenCount(meter.used)} of ${tokenCount(meter.total)}`]);
    assert.match(texts[1], /^\d+(\.\dk|k)? of \d+(\.\dk|k)$/);
    const percent = Math.min(100, (meter.used / meter.total) * 100);
    assert.equal(Number(await shown.locator('meter').getAttribute('value')), percent);
    assert.deepEqual(run.browser.problems, []);
  });

  // Each workspace key /help names, as typed on this computer's keyboard,
  // and what pressing it does; Ctrl+Enter while working is the queue's test.
  const WORKSPACE_KEYS = [
    {hint: 'Ctrl+K', press: 'Control+k', done: () => !document.getElementById('commands').hidden},
    {hint: 'Ctrl+B', press: 'Control+b', done: () => document.getElementById('chats').classList.contains('collapsed')},
    {hint: 'Ctrl+\\', press: 'Control+Backslash', done: () => document.getElementById('side-panel').classList.contains('collapsed')},
    {hint: 'Ctrl+N', press: 'Control+n', done: (before) => document.querySelectorAll('#chat-list li').length === before + 1},
  ];

  test('help names the keys as this keyboard types them, and each does what it says', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/help');
    const report = lastReport(page);
    await report.locator('.block-heading', {hasText: 'Keys'}).waitFor({timeout: WAIT_MS});
    // The rows of the table under the Keys heading.
    const keys = await report.evaluate((node) => {
      const heading = [...node.querySelectorAll('.block-heading')].find((one) => one.textContent === 'Keys');
      const rows = heading.nextElementSibling.querySelectorAll('tbody tr');
      return [...rows].map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent));
    });
    assert.deepEqual(keys.filter(([key]) => key.includes('\u2318')), [], 'no key is named by a sign this keyboard lacks');
    assert.deepEqual(
      keys.filter(([key]) => key.startsWith('Ctrl+')).map(([key]) => key).sort(),
      ['Ctrl+\u21a9 while working', ...WORKSPACE_KEYS.map((key) => key.hint)].sort(),
    );

    await page.locator('#chat-list li').first().waitFor({timeout: WAIT_MS});
    for (const key of WORKSPACE_KEYS) {
      const chats = await page.locator('#chat-list li').count();
      await page.click('#input');
      await page.keyboard.press(key.press);
      await page.waitForFunction(key.done, chats, {timeout: WAIT_MS});
    }
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a row chosen while the program is stopped', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  test("says the connection to the runtime ended, not the browser's words, and keeps the line", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/help');
    const row = lastReport(page).getByRole('button', {name: /^\/status /});
    await row.waitFor({timeout: WAIT_MS});
    await run.program.end('SIGTERM');
    await row.click();
    const status = page.locator('#status', {hasText: CONNECTION_ENDED});
    await status.waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#status').textContent(), CONNECTION_ENDED);
    assert.equal(await page.inputValue('#input'), '/status', 'the line that did not go out is in the message box');
  });
});

describe("the chat's context beside the views", () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Context shown.'}]),
    delayMs: 5,
  });

  test('says what went into the last request, read again each time it is opened', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const panel = page.locator('details.chat-context');
    // Before any turn, what the next request would hold, and what stays out of it.
    const preview = await run.program.call('context');
    assert.equal(preview.source, 'preview');
    await panel.locator('summary').click();
    await panel.locator('.context-total', {hasText: /^The next request/}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(
      await panel.locator('.context-excluded li').allTextContents(),
      preview.excluded.map((part) => `${part.label}: ${part.detail}${Number.isFinite(part.tokens) ? ` (${part.tokens.toLocaleString('en-US')} tokens)` : ''}`),
    );
    await panel.locator('summary').click();

    await sendMessage(page, 'What do you see?');
    await page.locator('#transcript .live .turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    const view = await run.program.call('context');
    assert.equal(view.source, 'last_request');
    assert.ok(view.included.length > 0, 'the last request had sections');
    await panel.locator('summary').click();
    const total = panel.locator('.context-total');
    await total.filter({hasText: /^The last request/}).waitFor({timeout: WAIT_MS});
    assert.equal(
      await total.textContent(),
      `The last request, step ${view.step}: ${view.total.toLocaleString('en-US')} tokens of a budget of ${view.budget.toLocaleString('en-US')} tokens`,
    );
    assert.deepEqual(
      await panel.locator('.context-included .context-section').evaluateAll((items) => items.map((item) => item.dataset.key)),
      view.included.map((section) => section.key),
    );
    assert.deepEqual(
      await panel.locator('.context-included .context-label').allTextContents(),
      view.included.map((section) => section.label),
    );
    assert.deepEqual(run.browser.problems, []);
  });
});
