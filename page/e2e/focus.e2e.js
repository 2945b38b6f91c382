// What the person looks at reaches the chat's next turn: a file opened in the
// Files view or an artifact opened in the side panel, each with the text
// selected in it, or a diagram opened from a task, are in the model's request
// until the file is closed, the artifact folded away or the diagram folded
// back to its task. The model is a loopback stand-in for an Ollama server
// that keeps every request it is sent.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {WAIT_MS, chooseAuto, currentRef, demoScript, openBrowser, openWorkspace, sendMessage, startProgram} from './support.js';

// Ollama's chat endpoint and its model list: each chat request is answered
// with the next of `replies` (messages as Ollama words them), then with one
// short reply; `asked` holds the body of each chat request.
async function standInModel() {
  const asked = [];
  const replies = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      if (request.url === '/api/chat' && request.method === 'POST') {
        const sent = JSON.parse(body);
        asked.push(sent);
        const reply = {model: sent.model, message: replies.shift() ?? {role: 'assistant', content: 'Noted.'}, done: true};
        response.writeHead(200, {'content-type': sent.stream ? 'application/x-ndjson' : 'application/json'});
        response.end(`${JSON.stringify(reply)}\n`);
      } else if (request.url === '/api/tags') {
        response.writeHead(200, {'content-type': 'application/json'});
        response.end(JSON.stringify({models: [{name: 'stand-in', model: 'stand-in'}]}));
      } else {
        response.writeHead(404, {'content-type': 'application/json'});
        response.end(JSON.stringify({error: `the stand-in has no ${request.url}`}));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {origin: `http://127.0.0.1:${server.address().port}`, asked, replies, close: () => server.close()};
}

// Everything the model was told in the requests from `from` on: the system
// text and every message.
const toldFrom = (asked, from) =>
  asked.slice(from).flatMap((one) => one.messages.map((message) => String(message.content ?? ''))).join('\n');

// The focus the page posts next, as the host was asked to keep it.
function nextFocus(page) {
  return page
    .waitForRequest((request) => request.url().endsWith('/rpc') && /"kind":"focus"/.test(request.postData() ?? ''), {timeout: WAIT_MS})
    .then((request) => JSON.parse(request.postData()).params.operation.input.focus);
}

// Selects `words` in the text `node` shows, as a drag over them ends.
function selectWords(node, words) {
  return node.evaluate((shown, chosen) => {
    const inner = shown.firstChild;
    const at = inner.textContent.indexOf(chosen);
    document.getSelection().setBaseAndExtent(inner, at, inner, at + chosen.length);
  }, words);
}

// Sends `message` and answers once its turn has finished.
async function turn(page, message) {
  const finished = await page.locator('.turn[data-finished="true"]').count();
  await sendMessage(page, message);
  await page.locator('.turn[data-finished="true"]').nth(finished).waitFor({timeout: WAIT_MS});
}

describe("the person's focus", () => {
  const run = {};
  before(async () => {
    run.model = await standInModel();
    run.program = await startProgram({script: demoScript, delayMs: 0, model: 'ollama:stand-in', env: {OLLAMA_HOST: run.model.origin}});
    await chooseAuto(run.program);
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.model?.close();
  });

  test('a file opened and the text selected in it reach the next turn, and closing it clears them', async () => {
    const folder = await run.program.projectFolder();
    fs.mkdirSync(path.join(folder, 'docs'), {recursive: true});
    fs.writeFileSync(path.join(folder, 'docs', 'plan.md'), 'First the survey.\nThen the quarry beside the river.\nLast the bridge.\n');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="files"]');
    const docs = page.locator('#view-files .file-entry[data-path="docs"] > button');
    await docs.click();

    const opened = nextFocus(page);
    await page.locator('#view-files .file-entry[data-path="docs/plan.md"] > button').click();
    assert.deepEqual(await opened, {surface: {kind_tag: 'markdown', title: 'plan.md', path: 'docs/plan.md'}});

    // The person selects words of the second line.
    const selected = nextFocus(page);
    await selectWords(page.locator('#view-files .file-text'), 'quarry beside');
    assert.deepEqual(await selected, {
      surface: {kind_tag: 'markdown', title: 'plan.md', path: 'docs/plan.md'},
      selection: {text: 'quarry beside', line: 2},
    });

    await page.click('a.view-link[data-view="chat"]');
    let from = run.model.asked.length;
    await turn(page, 'What comes after this?');
    let told = toldFrom(run.model.asked, from);
    assert.ok(run.model.asked.length > from, 'the turn asked the model');
    assert.ok(told.includes('currently viewing a markdown surface "plan.md" (file docs/plan.md)'), told);
    assert.ok(told.includes('line 2, selected "quarry beside"'), told);

    // Closed: the next turn is told of no file.
    await page.click('a.view-link[data-view="files"]');
    const closed = nextFocus(page);
    await page.locator('#view-files .file-close').click();
    assert.equal(await closed, null);
    assert.equal(await page.locator('#view-files .file-text').count(), 0);
    await page.click('a.view-link[data-view="chat"]');
    from = run.model.asked.length;
    await turn(page, 'And now?');
    told = toldFrom(run.model.asked, from);
    assert.ok(run.model.asked.length > from, 'the turn asked the model');
    assert.doesNotMatch(told, /currently viewing|quarry beside/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('an artifact opened in the side panel and the text selected in it reach the next turn, and folding it away clears them', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    // The ledger is longer than one piece of an artifact read, so that its
    // rows past the first piece are shown after Next.
    const ledger = Array.from({length: 12000}, (_, i) => `row ${String(i + 1).padStart(6, '0')} of the ledger\n`).join('');
    assert.ok(ledger.length > 262144);
    run.model.replies.push(
      {role: 'assistant', content: 'Writing them. ', tool_calls: [
        {function: {name: 'files__write', arguments: {path: 'survey.md', text: 'Ground firm to the ford.\nSoft clay past the mill.\n'}}},
        {function: {name: 'files__write', arguments: {path: 'ledger.md', text: ledger}}},
      ]},
      {role: 'assistant', content: 'The survey and the ledger are written.'},
    );
    await turn(page, 'Write the survey and the ledger.');
    const artifact = page.locator('#artifacts .artifact', {hasText: 'survey.md'}).first();
    await artifact.waitFor({timeout: WAIT_MS});
    const id = await artifact.getAttribute('data-artifact');
    const surface = {kind_tag: 'artifact_viewer', title: 'survey.md', artifact: id};
    const viewing = `currently viewing a artifact_viewer surface "survey.md" [artifact ${id.slice(0, 12)}]`;

    const opened = nextFocus(page);
    await artifact.locator('.artifact-open').click();
    assert.deepEqual(await opened, {surface});
    await artifact.locator('.artifact-text').waitFor({timeout: WAIT_MS});
    let from = run.model.asked.length;
    await turn(page, 'Is it right?');
    let told = toldFrom(run.model.asked, from);
    assert.ok(told.includes(`${viewing}.`), told);

    const selected = nextFocus(page);
    await selectWords(artifact.locator('.artifact-text'), 'clay past');
    assert.deepEqual(await selected, {surface, selection: {text: 'clay past', line: 2}});
    from = run.model.asked.length;
    await turn(page, 'Is this right?');
    told = toldFrom(run.model.asked, from);
    assert.ok(told.includes(`${viewing}; selection: line 2, selected "clay past".`), told);
    assert.ok(told.includes(`The focused artifact id is ${id}`), told);

    // A row selected in the ledger's second piece is told at its line in the
    // whole ledger, and the ledger is the focus now.
    const rows = page.locator('#artifacts .artifact', {hasText: 'ledger.md'}).first();
    const rowsId = await rows.getAttribute('data-artifact');
    const rowsOpened = nextFocus(page);
    await rows.locator('.artifact-open').click();
    assert.deepEqual(await rowsOpened, {surface: {kind_tag: 'artifact_viewer', title: 'ledger.md', artifact: rowsId}});
    await rows.locator('.artifact-more').click();
    await rows.locator('.artifact-text', {hasText: 'row 011500 of'}).waitFor({timeout: WAIT_MS});
    const rowSelected = nextFocus(page);
    await selectWords(rows.locator('.artifact-text'), 'row 011500');
    assert.deepEqual(await rowSelected, {surface: {kind_tag: 'artifact_viewer', title: 'ledger.md', artifact: rowsId}, selection: {text: 'row 011500', line: 11500}});
    from = run.model.asked.length;
    await turn(page, 'And this row?');
    told = toldFrom(run.model.asked, from);
    assert.ok(told.includes(`"ledger.md" [artifact ${rowsId.slice(0, 12)}]; selection: line 11500, selected "row 011500".`), told);

    // Folded away: the next turn is told of no artifact.
    const folded = nextFocus(page);
    await rows.locator('.artifact-open').click();
    assert.equal(await folded, null);
    assert.equal(await rows.locator('.artifact-text').count(), 0);
    from = run.model.asked.length;
    await turn(page, 'Thanks.');
    assert.doesNotMatch(toldFrom(run.model.asked, from), /currently viewing/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a diagram opened from a task and the text selected in its source reach the next turn, and folding it tells the task again', async () => {
    const ref = await currentRef(run.program, 'project');
    const project = (kind, input) => run.program.call('resource', {ref, operation: {kind, input}});
    run.model.replies.push(
      {role: 'assistant', content: 'Drawing it. ', tool_calls: [{function: {name: 'diagram__create', arguments: {
        kind: 'flowchart', title: 'Order flow', source: 'flowchart LR\n  shop[Shop] --> pay[Payment]'}}}]},
      {role: 'assistant', content: 'The diagram is stored.\nIt shows the order flow.'},
    );
    await project('create_agent', {request_id: 'drafter-1', spec: {name: 'drafter', role: 'draws diagrams', diagrams: true}});
    const {task} = await project('submit_task', {agent: 'drafter', request_id: 'draw-1', task: {objective: 'Draw the order flow'}});
    let diagram = null;
    for (const deadline = Date.now() + WAIT_MS; !diagram; ) {
      const {task: record} = await project('task', {task});
      if (record.state === 'done') diagram = record.outputs.find((output) => output.name === 'order-flow.mmd');
      assert.ok(record.state !== 'done' || diagram, JSON.stringify(record));
      assert.ok(Date.now() < deadline, `the task stores its diagram within ${WAIT_MS} ms`);
      if (!diagram) await new Promise((resolve) => setTimeout(resolve, 100));
    }

    const page = await openWorkspace(run.browser, run.program.address);
    const taskSurface = {kind_tag: 'task', title: 'Task: Draw the order flow', locator: task};
    const taskOpened = nextFocus(page);
    await page.locator('#tasks .task', {hasText: 'Draw the order flow'}).locator('.task-open').click();
    assert.deepEqual(await taskOpened, {surface: taskSurface});

    const output = page.locator('#task-detail .task-output', {hasText: 'order-flow.mmd'});
    const drawn = nextFocus(page);
    await output.locator('.diagram-open').click();
    assert.deepEqual(await drawn, {surface: {kind_tag: 'diagram', title: 'order-flow.mmd', artifact: diagram.id}});
    await output.locator('.diagram-source').waitFor({timeout: WAIT_MS});
    // The source shown starts below the stored metadata line: the line told
    // is the line in the stored text.
    const chosen = nextFocus(page);
    await selectWords(output.locator('.diagram-source'), 'pay[Payment]');
    assert.deepEqual(await chosen, {surface: {kind_tag: 'diagram', title: 'order-flow.mmd', artifact: diagram.id}, selection: {text: 'pay[Payment]', line: 3}});
    let from = run.model.asked.length;
    await turn(page, 'Is the flow complete?');
    let told = toldFrom(run.model.asked, from);
    assert.ok(told.includes(`currently viewing a diagram surface "order-flow.mmd" [artifact ${diagram.id.slice(0, 12)}]; selection: line 3, selected "pay[Payment]".`), told);
    assert.ok(told.includes(`The focused artifact id is ${diagram.id}`), told);

    const folded = nextFocus(page);
    await output.locator('.diagram-open').click();
    assert.deepEqual(await folded, {surface: taskSurface});
    assert.equal(await output.locator('.diagram-source').count(), 0);
    from = run.model.asked.length;
    await turn(page, 'And the task?');
    told = toldFrom(run.model.asked, from);
    assert.ok(told.includes(`currently viewing a task surface "Task: Draw the order flow" (${task}).`), told);
    assert.doesNotMatch(told, /diagram surface/);
    assert.deepEqual(run.browser.problems, []);
  });
});
