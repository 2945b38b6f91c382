// What a chat keeps and what the page says about it, in Chromium against the
// real program (support.js says what it needs): a reopened chat shows its
// stored turns as they ran, the chat list names and marks its chats, a steer
// the turn did not take goes back to the tab that sent it, a refused model
// leaves the picker on the model in use, the model and project chosen in
// the bar are the ones the next start opens on, and the README's walkthrough
// works in order on a fresh store.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  WAIT_MS,
  delayEvents,
  demoScript,
  openBrowser,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  startProgram,
  temporaryFolder,
  writeScript,
} from './support.js';

const words = (n, stem = 'word') => Array.from({length: n}, (_, i) => `${stem}${i}`).join(' ');
const lastFinished = (page) => page.locator('#transcript .live .turn[data-finished="true"]').last();
const chatRow = (page, session) => page.locator(`#chat-list li[data-session="${session}"]`);

async function finishedTurn(page, count) {
  await page.waitForFunction(
    (n) => document.querySelectorAll('#transcript .live .turn[data-finished="true"]').length >= n,
    count,
    {timeout: WAIT_MS},
  );
  return lastFinished(page);
}

// Manual in the mode list, a message, and its approval card answered with
// the card's own Allow once button; `action` is what the card must show.
async function askInManual(page, message, action) {
  await page.selectOption('#mode', 'manual');
  await page.waitForSelector('body[data-mode="manual"]');
  await sendMessage(page, message);
  const card = page.locator('.approval-card');
  await card.waitFor({timeout: WAIT_MS});
  assert.match(await card.locator('.approval-line').textContent(), action);
  await card.locator('button', {hasText: 'Allow once'}).click();
  await card.waitFor({state: 'detached', timeout: WAIT_MS});
}

describe('a chat reopened after a tool call, an approval and a stopped turn', () => {
  const note = '# Notes\n\n- one\n';
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        // The first turn: a look at the folder, a write the person approves, the answer.
        {content: 'Looking at the folder first. ', tool_calls: [{name: 'files.list', arguments: {}}]},
        {content: 'Writing the notes. ', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: note}}]},
        {content: 'Saved notes.md with one line:\n\n- one\n\nAsk me to add anything else.'},
        // The second turn, stopped while it streams.
        {content: words(200)},
        // The third turn: steered while it streams, then stopped.
        {content: words(80, 'count')},
        // The fourth: steered from the other tab, stopped before that tab hears back.
        {content: words(80, 'slow')},
      ]),
    delayMs: 40,
  });

  test('the reloaded page shows each turn as it ran', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const {summary} = await run.program.call('hello');
    const session = summary.session.id;

    // An untitled chat is a "New chat" in the list, not its id.
    await chatRow(page, session).waitFor({timeout: WAIT_MS});
    assert.equal((await chatRow(page, session).textContent()).trim(), 'New chat');

    // The write asks; the look at the folder does not.
    await askInManual(page, 'Make me notes', /notes\.md/);
    const first = await finishedTurn(page, 1);
    // What the tools did and what the person decided, live and stored alike.
    const done = '.activity-line:is([data-kind="tool"], [data-kind="result"], [data-kind="approval"])';
    const liveLines = await first.locator(done).allTextContents();
    assert.ok(liveLines.some((line) => /notes\.md/.test(line)), `live lines: ${liveLines}`);
    assert.ok(liveLines.some((line) => /allowed once/.test(line)), `live lines: ${liveLines}`);
    assert.equal(fs.readFileSync(path.join(await run.program.projectFolder(), 'notes.md'), 'utf8'), note);

    // The first turn gave the chat its title, from its message: the list takes it.
    assert.equal((await run.program.call('summary')).session.title, 'Make me notes');
    await page.waitForFunction(
      (id) => document.querySelector(`#chat-list li[data-session="${id}"]`)?.textContent.trim() === 'Make me notes',
      session,
      {timeout: WAIT_MS},
    );

    // The second turn works, and is stopped: the mark comes and goes.
    await sendMessage(page, 'Count slowly');
    await page.waitForFunction(() => document.querySelector('.turn.running .from-agent')?.textContent.length > 20);
    await page.waitForSelector(`#chat-list li.working[data-session="${session}"]`, {timeout: WAIT_MS});
    await page.locator('#input').press('Escape');
    const stopped = await finishedTurn(page, 2);
    assert.match(await stopped.textContent(), /Stopped\./);
    await page.waitForSelector(`#chat-list li[data-session="${session}"]:not(.working)`, {timeout: WAIT_MS});

    await page.reload();
    await page.waitForSelector('#transcript .history .turn', {timeout: WAIT_MS});
    const stored = page.locator('#transcript .history .turn');
    await page.waitForFunction(() => document.querySelectorAll('#transcript .history .turn').length === 2, null, {
      timeout: WAIT_MS,
    });
    const storedLines = await stored.nth(0).locator(done).allTextContents();
    assert.deepEqual(storedLines, liveLines, 'the stored turn shows the lines the live one showed');
    assert.match(await stored.nth(0).locator('.from-agent').textContent(), /Saved notes\.md with one line/);
    assert.match(await stored.nth(1).textContent(), /Stopped\./);
    assert.equal(await stored.nth(1).getByText('Stopped.', {exact: true}).count(), 1, 'said once');
    assert.equal((await chatRow(page, session).getAttribute('class')).includes('working'), false);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a steer the turn did not take goes back to the tab that sent it, only', async () => {
    const sender = await openWorkspace(run.browser, run.program.address);
    const other = await openWorkspace(run.browser, run.program.address);
    await sendMessage(sender, 'Count for me');
    await sender.waitForFunction(() => document.querySelector('.turn.running .from-agent')?.textContent.length > 0);
    await other.waitForSelector('.turn.running', {timeout: WAIT_MS});
    // Stopped before its next step: nothing takes the steer in.
    await sendMessage(sender, 'Count faster');
    await sender.waitForFunction(() => [...document.querySelectorAll('.turn.running .activity-line')].some((l) => l.textContent.includes('Count faster')));
    await sender.locator('#input').press('Escape');
    const mine = await finishedTurn(sender, 1);
    await finishedTurn(other, 1);
    assert.equal(await sender.inputValue('#input'), 'Count faster');
    assert.equal(await other.inputValue('#input'), '', 'the other tab keeps its own box');
    const lines = await mine.locator('.activity-line').allTextContents();
    assert.ok(lines.some((line) => /Not delivered.*Count faster/.test(line)), `lines: ${lines}`);
    assert.ok(!lines.some((line) => /Sent to the agent|reached the agent/.test(line)), `lines: ${lines}`);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a steer whose answer arrives after its turn ended goes back to the box it came from', async () => {
    const sender = await openWorkspace(run.browser, run.program.address);
    const other = await openWorkspace(run.browser, run.program.address);
    try {
      // The other tab's steer reaches the host at once; its answer is held
      // until that tab has seen the turn end.
      let answered;
      const steerAnswered = new Promise((resolve) => (answered = resolve));
      let release;
      const released = new Promise((resolve) => (release = resolve));
      await other.route('**/rpc', async (route) => {
        if (JSON.parse(route.request().postData() ?? '{}').method !== 'steer') return route.continue();
        const response = await route.fetch();
        answered();
        await released;
        return route.fulfill({response});
      });
      await sendMessage(sender, 'Count slowly for me');
      await other.waitForFunction(() => document.querySelector('.turn.running .from-agent')?.textContent.length > 0);
      await sendMessage(other, 'Count in threes');
      await steerAnswered;
      // Stopped before its next step: the turn ends with the steer untaken.
      await sender.locator('#input').press('Escape');
      const seen = await finishedTurn(other, 1);
      release();
      await other.waitForFunction(
        () => [...document.querySelectorAll('#transcript .activity-line')].some((l) => l.textContent.includes('Count in threes')),
        null,
        {timeout: WAIT_MS},
      );
      const lines = await seen.locator('.activity-line').allTextContents();
      assert.ok(lines.some((line) => /Not delivered.*Count in threes/.test(line)), `lines: ${lines}`);
      assert.ok(!lines.some((line) => /Sent to the agent/.test(line)), `lines: ${lines}`);
      assert.equal(await other.inputValue('#input'), 'Count in threes');
      assert.equal(await sender.inputValue('#input'), '', 'the tab that ran the turn keeps its own box');
      assert.deepEqual(run.browser.problems, []);
    } finally {
      // Each open tab holds one of the browser's few connections to the program.
      await Promise.all([sender.close(), other.close()]);
    }
  });

  test('a model its provider cannot serve is refused, and the picker keeps the model in use', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const before = (await run.program.call('summary')).model;
    await page.fill('#model-spec', 'opencode-go:');
    await page.press('#model-spec', 'Enter');
    await page.waitForFunction(() => document.getElementById('status').textContent !== '', null, {timeout: WAIT_MS});
    const said = await page.locator('#status').textContent();
    let refusal = '';
    try {
      await run.program.call('model', {spec: 'opencode-go:'});
    } catch (error) {
      refusal = error.message;
    }
    assert.match(refusal, /choose an OpenCode Go model/);
    assert.equal(said, refusal, "the page shows the host's sentence");
    assert.equal((await run.program.call('summary')).model, before, 'the model in use is unchanged');
    const inUse = before.split(' · ')[0].replace(' ', ':');
    assert.equal(await page.inputValue('#model-picker'), inUse);
    assert.equal(await page.locator('#model-label').textContent(), before);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("the README's walkthrough on a fresh store", () => {
  // As `make run` starts it: no model named, the mock plays the demo script.
  const run = programAndBrowser({script: () => demoScript, delayMs: 20, model: null});

  test('asks approval in Manual, writes the file, and says when the demo has played', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // 1. Manual in the mode list beside Send; 2. a message, its card, Allow once.
    await askInManual(page, 'Make me a packing list', /packing\.md/);
    const done = await finishedTurn(page, 1);
    assert.match(await done.locator('.activity').textContent(), /created packing\.md \(5 lines\)/);
    assert.match(await done.locator('.from-agent').textContent(), /Ask me to add anything else\./);
    const expected = JSON.parse(fs.readFileSync(demoScript, 'utf8'))[0].tool_calls[0].arguments.text;
    assert.equal(fs.readFileSync(path.join(await run.program.projectFolder(), 'packing.md'), 'utf8'), expected);

    // The script has played: the next message says so.
    await sendMessage(page, 'And a list for the beach');
    const after = await finishedTurn(page, 2);
    assert.equal(
      (await after.locator('.from-agent').textContent()).trim(),
      'The mock script has played to its end; restart the program to play it again.',
    );
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a chat longer than one read', () => {
  const TURNS = 34;
  const run = programAndBrowser({
    script: () =>
      writeScript(
        temporaryFolder('qiv-page-script-'),
        Array.from({length: TURNS}, (_, i) => ({content: `Answer ${i}.`})),
      ),
    delayMs: 1,
  });

  test('shows its latest turns and reads the earlier ones back when asked', async () => {
    for (let i = 0; i < TURNS; i += 1) {
      // A turn's answer is in the transcript a moment before the turn has
      // ended, and a message sent meanwhile is refused ("the agent is already
      // working"): the next goes once the chat says it is not running.
      let summary;
      const idle = Date.now() + WAIT_MS;
      for (;;) {
        ({summary} = await run.program.call('hello'));
        if (!summary.running) break;
        assert.ok(Date.now() < idle, `turn ${i - 1} did not end`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      await run.program.call('send', {
        text: `Question ${i}`,
        execution_mode: summary.execution_mode,
        execution_mode_revision: summary.execution_mode_revision,
      });
      const deadline = Date.now() + WAIT_MS;
      for (;;) {
        const [last] = await run.program.call('transcript', {limit: 1});
        if (last?.input === `Question ${i}` && last.answer === `Answer ${i}.`) break;
        assert.ok(Date.now() < deadline, `turn ${i} did not finish: ${JSON.stringify(last)}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
    const page = await openWorkspace(run.browser, run.program.address);
    const asked = page.locator('#transcript .history .from-person');
    await page.locator('#transcript .history .turn').first().waitFor({timeout: WAIT_MS});
    const shown = await asked.allTextContents();
    assert.equal(shown.at(-1), `Question ${TURNS - 1}`);
    assert.ok(shown.length < TURNS, `the chat's read brings only its latest turns, not ${shown.length}`);
    const earlier = page.locator('#transcript .history button.earlier-turns');
    assert.equal(await earlier.count(), 1);

    await earlier.click();
    await page.waitForFunction(() => !document.querySelector('#transcript .history button.earlier-turns'), null, {timeout: WAIT_MS});
    assert.deepEqual(await asked.allTextContents(), Array.from({length: TURNS}, (_, i) => `Question ${i}`));
    assert.equal(
      await page.locator('#transcript .history .turn').first().locator('.from-agent').textContent(),
      'Answer 0.',
    );
    assert.deepEqual(run.browser.problems, []);
  });

  test('opens at its latest turn and follows a new turn to the end of its Trace', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.locator('#transcript .history .turn').last().waitFor({timeout: WAIT_MS});
    // How far the transcript's end, and the last turn's Trace, lie below what it shows.
    const below = () =>
      page.evaluate(() => {
        const view = document.getElementById('transcript');
        const traces = view.querySelectorAll('.turn-trace-open');
        const trace = traces[traces.length - 1];
        return {
          end: view.scrollHeight - view.scrollTop - view.clientHeight,
          trace: trace ? trace.getBoundingClientRect().bottom - view.getBoundingClientRect().bottom : null,
          tall: view.scrollHeight > 2 * view.clientHeight,
        };
      });
    const atEnd = async (what) => {
      try {
        await page.waitForFunction(
          () => {
            const view = document.getElementById('transcript');
            const traces = view.querySelectorAll('.turn-trace-open');
            const trace = traces[traces.length - 1];
            return (
              view.scrollHeight - view.scrollTop - view.clientHeight <= 2 &&
              trace !== undefined &&
              trace.getBoundingClientRect().bottom <= view.getBoundingClientRect().bottom + 1
            );
          },
          null,
          {timeout: 5_000},
        );
      } catch {
        assert.fail(`${what}: ${JSON.stringify(await below())}`);
      }
    };
    await atEnd('opened');
    assert.equal((await below()).tall, true, 'the chat is taller than its view');
    await page.reload();
    await page.locator('#transcript .history .turn').last().waitFor({timeout: WAIT_MS});
    await atEnd('reloaded');

    await sendMessage(page, 'One more question');
    await finishedTurn(page, 1);
    await atEnd('the new turn ended');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('a mode chosen after another window changed it', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Fine.'}]), delayMs: 5});

  test('reads the summary again and asks once more, so the choice holds', async () => {
    // This page hears of the other window's change only after it chose.
    await delayEvents(run.browser, 'summary', 5000);
    const page = await openWorkspace(run.browser, run.program.address);
    const methods = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/rpc')) methods.push(JSON.parse(request.postData() ?? '{}').method);
    });
    const {summary} = await run.program.call('hello');
    const theirs = summary.execution_mode === 'plan' ? 'auto' : 'plan';
    const mine = 'manual';
    assert.notEqual(summary.execution_mode, mine);
    await run.program.call('execution_mode', {mode: theirs, revision: summary.execution_mode_revision});

    await page.selectOption('#mode', mine);
    const deadline = Date.now() + WAIT_MS;
    while ((await run.program.call('summary')).execution_mode !== mine) {
      assert.ok(Date.now() < deadline, `the page's choice did not hold: ${(await page.textContent('#status')) ?? ''}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.waitForSelector(`body[data-mode="${mine}"]`, {timeout: WAIT_MS});
    assert.equal(await page.inputValue('#mode'), mine);
    assert.equal((await page.textContent('#status')) ?? '', '');
    const asked = methods.filter((method) => method === 'execution_mode' || method === 'summary');
    assert.deepEqual(asked, ['execution_mode', 'summary', 'execution_mode']);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('the model and project chosen in the bar', () => {
  // Waits for the bar's picker to show the project.
  const showsProject = (page, name) =>
    page.waitForFunction((n) => document.getElementById('project-picker').selectedOptions[0]?.textContent === n, name, {
      timeout: WAIT_MS,
    });

  const run = {};
  // A key for a provider that is never asked: choosing its model builds no
  // request, and neither does the start that opens on it.
  const env = {OPENAI_API_KEY: 'sk-proj-page-test-0123456789abcdefghij', OPENAI_BASE_URL: 'http://127.0.0.1:9/v1'};
  before(async () => {
    run.program = await startProgram({script: demoScript, delayMs: 0, env});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('are the ones the next start opens on', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.fill('#project-name', 'Garden shed');
    await page.press('#project-name', 'Enter');
    await showsProject(page, 'Garden shed');
    await page.fill('#model-spec', 'openai:gpt-5');
    await page.press('#model-spec', 'Enter');
    await page.waitForFunction(() => document.getElementById('model-picker').value === 'openai:gpt-5', null, {timeout: WAIT_MS});
    // The bar keeps its choice once the host has taken it; wait for that.
    const until = Date.now() + WAIT_MS;
    let kept;
    while ((kept = await run.program.call('ext', {name: 'devirir.state'})).model !== 'openai:gpt-5' && Date.now() < until) {
      await page.waitForTimeout(50);
    }
    assert.deepEqual(kept, {model: 'openai:gpt-5'});
    assert.equal((await run.program.call('summary')).project?.name, 'Garden shed');
    assert.deepEqual(run.browser.problems, []);
    await page.close();

    // Started again on the same store and home, with no model and no project named.
    await run.program.stop({keep: true});
    run.program = await startProgram({script: demoScript, delayMs: 0, env, model: null, root: run.program.root});
    const summary = await run.program.call('summary');
    assert.equal(summary.project?.name, 'Garden shed');
    const again = await openWorkspace(run.browser, run.program.address);
    await again.waitForFunction(() => document.getElementById('model-picker').value === 'openai:gpt-5', null, {timeout: WAIT_MS});
    await showsProject(again, 'Garden shed');
  });
});
