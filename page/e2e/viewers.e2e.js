// What agents made, drawn in Chromium against the real program: a diagram
// an agent stored, opened from its task, and Mermaid text the chat's agent
// wrote, opened from the artifacts beside the chat, drawn by Mermaid beside
// its source. Each says in a sentence what it cannot draw.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {WAIT_MS, chooseAuto, currentRef, openWorkspace, programAndBrowser, sendMessage, temporaryFolder, writeScript} from './support.js';

const DIAGRAM = {title: 'Order flow', source: 'flowchart LR\n  shop[Shop] --> pay[Payment]\n  pay --> ship[Shipping]'};
const ANSWER = 'The diagram is stored.\nIt shows the order flow.';
const SCRIPT = [
  {content: 'Drawing it. ', tool_calls: [{name: 'diagram.create', arguments: {kind: 'flowchart', ...DIAGRAM}}]},
  {content: ANSWER},
  {content: ANSWER},
];

async function projectCall(program, kind, input) {
  return program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}});
}

async function waitFor(what, probe) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const found = await probe();
    if (found) return found;
    assert.ok(Date.now() < deadline, `${what} within ${WAIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('what agents made', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), SCRIPT), delayMs: 5});

  test('a diagram an agent stored opens from its task drawn by Mermaid beside its source', async () => {
    await projectCall(run.program, 'create_agent', {request_id: 'drafter-1', spec: {name: 'drafter', role: 'draws diagrams', diagrams: true}});
    const {task} = await projectCall(run.program, 'submit_task', {agent: 'drafter', request_id: 'draw-1', task: {objective: 'Draw the order flow'}});
    await waitFor('the stored diagram', async () => {
      const {task: record} = await projectCall(run.program, 'task', {task});
      return record.state === 'done' && record.outputs.some((output) => output.name === 'order-flow.mmd');
    });

    const page = await openWorkspace(run.browser, run.program.address);
    await page.locator('#tasks .task', {hasText: 'Draw the order flow'}).locator('.task-open').click();
    const output = page.locator('#task-detail .task-output', {hasText: 'order-flow.mmd'});
    await output.locator('.diagram-open').click();
    const picture = output.locator('.diagram-picture');
    await picture.waitFor({timeout: WAIT_MS});
    assert.equal(await output.locator('.diagram-facts').textContent(), 'Order flow · flowchart · version 1');
    assert.equal(await output.locator('.diagram-source').textContent(), DIAGRAM.source);
    // The drawing is a picture of the three boxes, as wide as Mermaid made it.
    const drawn = await picture.evaluate(async (img) => {
      await img.decode();
      const svg = decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1));
      return {width: img.naturalWidth, labels: ['Shop', 'Payment', 'Shipping'].filter((label) => svg.includes(label))};
    });
    assert.ok(drawn.width > 100, `the picture is ${drawn.width} pixels wide`);
    assert.deepEqual(drawn.labels, ['Shop', 'Payment', 'Shipping']);

    // Texts Mermaid cannot draw, or that are no diagram, are said so beside their source.
    const refusals = await page.evaluate(async () => {
      const {showDiagram} = await import('/js/diagram.js');
      const said = async (text) => {
        const node = document.createElement('div');
        document.body.append(node);
        await showDiagram(node, text);
        const problem = node.querySelector('.diagram-problem')?.textContent ?? '';
        const source = node.querySelector('.diagram-source')?.textContent ?? '';
        node.remove();
        return {problem, source};
      };
      return [
        await said('%% qiv-diagram {"kind":"flowchart","title":"Broken","version":2,"revises":null}\nflowchart LR\n  a --> (((\n'),
        await said('%% qiv-diagram {not json\nflowchart LR\n  a --> b\n'),
      ];
    });
    assert.match(refusals[0].problem, /^This diagram could not be drawn: ./);
    assert.equal(refusals[0].source, 'flowchart LR\n  a --> (((');
    assert.equal(refusals[1].problem, 'This artifact is not a diagram: its first line is not readable metadata.');
    assert.deepEqual(run.browser.problems, []);
  });
});

describe('Mermaid text among the artifacts beside the chat', () => {
  const FLOW = 'graph TD\n  ask[Ask] --> answer[Answer]\n';
  const run = programAndBrowser({
    script: () =>
      writeScript(temporaryFolder('qiv-page-script-'), [
        {content: 'Writing the flow. ', tool_calls: [{name: 'files.write', arguments: {path: 'flow.mmd', text: FLOW}}]},
        {content: 'The flow is written.'},
      ]),
    delayMs: 5,
    prepare: chooseAuto,
  });

  test('opens drawn, as a diagram of the type its first line declares', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Write the flow.');
    await page.locator('.turn[data-finished="true"]').last().waitFor({timeout: WAIT_MS});
    const artifact = page.locator('#artifacts .artifact', {hasText: 'flow.mmd'}).first();
    await artifact.locator('.artifact-open').click();
    await artifact.locator('.diagram-picture').waitFor({timeout: WAIT_MS});
    assert.equal(await artifact.locator('.diagram-facts').textContent(), 'Untitled diagram · flowchart · version 1');
    assert.equal(await artifact.locator('.diagram-source').textContent(), FLOW.trimEnd());
    assert.deepEqual(run.browser.problems, []);
  });
});
