// The list of what waits for the person: a task of the person's that fails
// appears in it as it ends, and Clear takes it away for good; an answer the
// host refuses is said, also once its question has left the list.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  DELEGATION,
  WAIT_MS,
  browserCode,
  chooseAuto,
  openBrowser,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  signInWith,
  startSavedRuntime,
  temporaryFolder,
  writeScript,
} from './support.js';

const OBJECTIVE = 'Count the words of the plan';
const SCRIPT = [
  {content: 'I will make a helper.', tool_calls: [{name: 'agents.create', arguments: {name: 'helper', role: 'counts words'}}]},
  {content: 'The helper is ready.'},
  {content: 'Counting the words now, one by one, as asked.'},
];

// A resource call on the current chat's project, as the page makes one.
async function projectCall(program, kind, input) {
  const hello = await program.call('hello');
  return program.call('resource', {
    ref: {location: {runtime: hello.runtime, project: hello.summary.project.id, session: hello.summary.session.id}, kind: 'project', id: ''},
    operation: {kind, input},
  });
}

describe('the attention list', () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT),
    delayMs: 5,
    prepare: async (program) => {
      const {summary} = await program.call('hello');
      await program.call('execution_mode', {mode: 'auto', revision: summary.execution_mode_revision});
    },
  });

  test('shows a failed task as it ends and Clear removes it', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Make a helper that counts words.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#attention').isHidden(), true, 'nothing waits yet');

    // A task the person hands the helper, on a budget its first answer breaks.
    await projectCall(run.program, 'submit_task', {agent: 'helper', task: {objective: OBJECTIVE, budget: {max_tokens: 1}}});
    const item = page.locator('.attention-item[data-kind="failed"]');
    await item.waitFor({timeout: WAIT_MS});
    assert.equal(await item.locator('.attention-title').textContent(), OBJECTIVE);
    assert.equal(await page.locator('#attention-count').textContent(), '1');
    assert.equal(await item.locator('.attention-clear').count(), 1);

    assert.equal(await item.locator('.attention-line').textContent(), `Did not finish: ${OBJECTIVE}`);

    await item.locator('.attention-clear').click();
    await item.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await page.locator('#attention').isHidden(), true);
    const {items} = await run.program.call('attention_all');
    assert.deepEqual(items, [], 'a cleared item stays away');
    await page.reload();
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    assert.equal(await page.locator('.attention-item').count(), 0);
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("a chat's work in the attention list", () => {
  const run = programAndBrowser({
    script: () => writeScript(temporaryFolder('qiv-page-script-'), DELEGATION.script),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('Clear chat marks all of the chat’s finished work seen', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Make a helper and hand it the sum.');
    const item = page.locator('.attention-item[data-kind="finished"]');
    await item.waitFor({timeout: WAIT_MS});
    assert.equal(await item.locator('.attention-title').textContent(), DELEGATION.objective);
    assert.equal(await item.locator('.attention-go').count(), 0, 'work of this computer has nowhere else to go');

    await item.locator('.attention-seen').click();
    await item.waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await page.locator('#attention').isHidden(), true);
    const {items} = await run.program.call('attention_all');
    assert.deepEqual(items, [], 'the chat’s work stays seen');
    assert.deepEqual(run.browser.problems, []);
  });

  test('a linked computer’s item in a browser offers no Go there and says where it opens', async () => {
    // The program links no computer: the list it answers gets one item of a
    // linked computer added on its way to the page.
    const linked = {runtime: 'Studio', id: 'failed-there', kind: 'failed', project: 'p', title: 'Resize the photos', place: 'Studio', line: 'Did not finish', at_ms: 1};
    const asked = {
      runtime: 'Studio', id: 'q-there', kind: 'question', project: 'p', task: 't-1', title: 'Save notes.md', place: 'Studio', line: 'QIV wants to: Save notes.md', at_ms: 2,
      choices: [{label: 'Allow once', decision: 'allow_once'}, {label: 'Deny', decision: 'deny'}],
    };
    const page = await run.browser.newPage();
    await page.route('**/rpc', async (route) => {
      if (route.request().postDataJSON()?.method !== 'attention_all') return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      envelope.result.items.push(asked, linked);
      return route.fulfill({response, json: envelope});
    });
    await page.goto(run.program.address);
    const item = page.locator('.attention-item[data-id="failed-there"]');
    await item.waitFor({timeout: WAIT_MS});
    assert.equal(await item.locator('.attention-seen').count(), 0, 'a linked computer’s chat is not marked from here');

    assert.equal(await item.locator('.attention-go').count(), 0, 'a browser has no window to go there in');
    assert.equal(await item.locator('.attention-go-where').textContent(), "Open it from this computer's window or on Studio");
    // Its question has its answers here too, which go there by the link.
    const question = page.locator('.attention-item[data-id="q-there"]');
    assert.deepEqual(await question.locator('.choice').allTextContents(), ['Allow once', 'Deny']);
    assert.equal(await question.locator('.attention-go-where').textContent(), "Open it from this computer's window or on Studio");
  });
});

describe('an answer the host refuses', () => {
  // A task handed over with a saved token (not from the person's own page)
  // asks before it writes; the person answers it from pages signed in with
  // a code for a browser.
  const ASKING = [
    {content: 'I will save the notes.', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: '# Notes\n'}}]},
    {content: 'Saved notes.md.\nIt holds one heading.'},
  ];
  const run = {};
  before(async () => {
    run.program = await startSavedRuntime({script: writeScript(temporaryFolder('qiv-page-script-'), ASKING)});
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('a Deny that loses to an Allow from a second tab is said, and the list still clears', async () => {
    const {program} = run;
    const first = await signInWith(run.browser, program.origin, browserCode(program), 'Desk');
    await first.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    const second = await openWorkspace(run.browser, program.origin);

    await projectCall(program, 'create_agent', {request_id: 'agent-writer', spec: {name: 'writer', role: 'writes'}});
    await projectCall(program, 'submit_task', {agent: 'writer', request_id: 'task-w', task: {objective: 'Save the notes'}});
    const question = (page) => page.locator('.attention-item[data-kind="question"]');
    await question(first).waitFor({timeout: WAIT_MS});
    await question(second).waitFor({timeout: WAIT_MS});
    const title = await question(first).locator('.attention-title').textContent();

    // The first tab's Deny reaches the host only once the second tab's Allow
    // has been taken there.
    await first.route('**/rpc', async (route) => {
      if (route.request().postDataJSON()?.method === 'approve') {
        await question(second).locator('.choice-allow_once').click();
        await question(second).waitFor({state: 'detached', timeout: WAIT_MS});
      }
      return route.continue();
    });
    await question(first).locator('.choice-deny').click();

    const said = first.locator('#attention-notes .attention-gone');
    await said.waitFor({timeout: WAIT_MS});
    assert.equal(await said.textContent(), `${title}: that question is no longer waiting`);
    await question(first).waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await first.locator('#attention').isVisible(), true, 'what happened stays in view');
    assert.equal(await first.locator('#attention-count').textContent(), '');
    // The Allow stood: the task wrote what it asked to write.
    const folder = (await projectCall(program, 'workspace', null)).path;
    const deadline = Date.now() + WAIT_MS;
    while (!fs.existsSync(path.join(folder, 'notes.md'))) {
      assert.ok(Date.now() < deadline, 'the allowed write was not made');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(await second.locator('.attention-gone').count(), 0, 'the tab whose answer was taken says no refusal');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('the computers beside the waiting list', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  // The answer of a host call as the page receives it.
  const answered = (page, method) =>
    page.waitForResponse((response) => response.url().endsWith('/rpc') && response.request().postDataJSON()?.method === method, {timeout: WAIT_MS});

  test('show the add form where this app adds computers, and stay hidden where a host adds none', async () => {
    const page = await run.browser.newPage();
    const read = Promise.all([answered(page, 'computers'), answered(page, 'computer_context')]);
    await page.goto(run.program.address);
    const [computers, context] = await read;
    assert.deepEqual((await computers.json()).result, {can_add: true, computers: []});
    assert.equal((await context.json()).result, null);
    await page.locator('#computers .computer-add').waitFor({timeout: WAIT_MS});
    await page.close();

    // A host without the computers list (as a hosted runtime is) answers that it adds none.
    const bare = await run.browser.newPage();
    await bare.route('**/rpc', (route) =>
      route.request().postDataJSON()?.method === 'computers'
        ? route.fulfill({json: {ok: true, result: {can_add: false, computers: []}}})
        : route.continue(),
    );
    await bare.goto(run.program.address);
    await bare.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    assert.equal(await bare.locator('#computers').isHidden(), true);
    assert.deepEqual(run.browser.problems, []);
    await bare.close();
  });

  test('list a saved computer, and removing, adding and computer use reach the host', async () => {
    // What a host with both services would answer, on the page's way in;
    // every other call reaches the program, which has neither service.
    const answers = {
      computers: {can_add: true, computers: [{name: 'Studio', target: 'me@studio', state: 'down', linger: false, busy: false, address: false}]},
      computer_hosts: [{name: 'studio', user: 'me', hostname: 'studio.local'}],
      computer_context: {on: true, app: 'Mail', permission: 'allowed', sample_failed: false},
    };
    const page = await run.browser.newPage();
    await page.route('**/rpc', (route) => {
      const method = route.request().postDataJSON()?.method;
      return Object.hasOwn(answers, method) ? route.fulfill({json: {ok: true, result: answers[method]}}) : route.continue();
    });
    await page.goto(run.program.address);
    const view = page.locator('#computers');
    const studio = view.locator('.computer[data-name="Studio"]');
    await studio.waitFor({timeout: WAIT_MS});
    assert.equal(await studio.locator('.computer-state').textContent(), ' not answering');
    assert.equal(await view.locator('#computer-hosts option').getAttribute('value'), 'studio');
    assert.equal(await view.locator('.computer-use-line').textContent(), "Agents use this computer's applications, now Mail.");
    const status = view.locator('.computers-status');
    const says = async (words) => {
      await page.waitForFunction((want) => document.querySelector('#computers .computers-status')?.textContent === want, words, {timeout: WAIT_MS});
      assert.equal(await status.textContent(), words);
    };

    // The host's own answer, whatever it is, is what the page says.
    const refusal = async (method) => (await (await answered(page, method)).json()).error;
    let answer = refusal('computer_remove');
    await studio.locator('.computer-remove').click();
    await says(await answer);

    assert.equal(await view.locator('.computer-code').isHidden(), true, 'an SSH host needs no code');
    await view.locator('.computer-target').fill('https://127.0.0.1:1');
    await view.locator('.computer-code').fill('123456');
    answer = refusal('computer_add');
    await view.locator('.computer-add button[type="submit"]').click();
    await says(await answer);

    await view.locator('.computer-check').click();
    await says('this app does not use the computer');
    await view.locator('.computer-stop').click();
    await says('this app does not use the computer');
  });
});
