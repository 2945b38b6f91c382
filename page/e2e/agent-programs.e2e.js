// The outside agent programs in Chromium against the real program: with
// QIV_CODEX_ACP naming the ACP client's scripted agent, the Models view
// lists Codex as ready and Claude Code and Grok as unsupported, and Set up
// answers in the view's status line in the program's own words. A chat's
// agent makes a colleague on Codex and starts it: the program's request to
// run a command is an approval card, and once allowed the task ends with the
// program's answer, its timeline showing the program's tool call and what it
// wrote.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {
  WAIT_MS,
  chooseAuto,
  openBrowser,
  openWorkspace,
  scriptedTool,
  sendMessage,
  startProgram,
  temporaryFolder,
  writeScript,
} from './support.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const agents = path.join(here, '..', '..', 'qiv', 'testing', 'acp_agents');

// The chat's agent: a colleague on Codex, started on a task.
const OBJECTIVE = 'Run the tests and note the result';
const SCRIPT = [
  {content: 'I will ask Codex.', tool_calls: [{name: 'agents.create', arguments: {name: 'coder', role: 'runs the tests', model: 'agent:codex'}}]},
  {content: '', tool_calls: [{name: 'agents.delegate', arguments: {to: 'coder', objective: OBJECTIVE, wait: false}}]},
  {content: 'Codex is on it.\nI will tell you what it finds.'},
  {content: 'Codex is on it.\nI will tell you what it finds.'},
];
const ANSWER = 'All 12 tests pass.';
const update = (u) => ({send: {jsonrpc: '2.0', method: 'session/update', params: {sessionId: 's1', update: u}}});
// Codex's side of the task.
const SCENARIO = [
  {expect: 'initialize'},
  {reply: {protocolVersion: 1, agentInfo: {name: 'codex-acp', version: '0.16.0'}}},
  {expect: 'session/new'},
  {reply: {sessionId: 's1'}},
  {expect: 'session/prompt'},
  update({sessionUpdate: 'tool_call', toolCallId: 'c1', title: 'Run npm test', kind: 'execute', rawInput: {command: ['bash', '-lc', 'npm test']}}),
  {send: {jsonrpc: '2.0', id: 0, method: 'session/request_permission', params: {
    sessionId: 's1',
    toolCall: {toolCallId: 'c1', title: 'Run npm test', kind: 'execute', rawInput: {command: ['bash', '-lc', 'npm test']}},
    options: [{optionId: 'once', name: 'Allow', kind: 'allow_once'}, {optionId: 'no', name: 'Reject', kind: 'reject_once'}],
  }}},
  {await: true},
  {write_file: ['results.txt', 'all 12 pass\n']},
  update({sessionUpdate: 'tool_call_update', toolCallId: 'c1', status: 'completed'}),
  update({sessionUpdate: 'agent_message_chunk', content: {type: 'text', text: ANSWER}}),
  {reply: {stopReason: 'end_turn'}},
];

describe('the agent programs', () => {
  const run = {};
  before(async () => {
    assert.ok(fs.existsSync(path.join(agents, 'node_modules', '@agentclientprotocol', 'sdk')),
      'the ACP SDK is installed in qiv/testing/acp_agents (scripts/install-deps)');
    const folder = temporaryFolder('qiv-acp-');
    const scenario = path.join(folder, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify({steps: SCENARIO}));
    const codex = scriptedTool(folder, 'codex-acp',
      `exec '${process.execPath}' '${path.join(agents, 'scripted_agent.mjs')}' '${scenario}' "$@"`);
    run.program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), SCRIPT),
      delayMs: 0,
      env: {QIV_CODEX_ACP: codex, QIV_CLAUDE_CODE_ACP: '/nonexistent/claude-agent-acp', QIV_GROK_ACP: '/nonexistent/grok'},
    });
    await chooseAuto(run.program);
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('the Models view lists the offers and sets them up in the program’s words', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const offer = (spec) => page.locator(`#worker-offers li[data-spec="${spec}"]`);
    await offer('agent:codex').locator('.worker-state', {hasText: 'ready'}).waitFor({timeout: WAIT_MS});
    assert.equal(await offer('agent:codex').locator('.worker-title').textContent(), 'Codex');
    assert.equal(await offer('agent:claude-code').locator('.worker-state').textContent(), 'unsupported');
    assert.equal(await offer('agent:grok').locator('.worker-state').textContent(), 'unsupported');

    await offer('agent:grok').locator('.worker-setup').click();
    await page.locator('#models-status', {hasText: 'Grok is already ready'}).waitFor({timeout: WAIT_MS});
    await offer('agent:codex').locator('.worker-setup').click();
    await page.locator('#models-status', {hasText: 'that agent program is not offered here'}).waitFor({timeout: WAIT_MS});

    const offers = await run.program.call('worker_offers');
    assert.deepEqual(offers.map((o) => [o.spec, o.state, o.discoverable]), [
      ['agent:claude-code', 'unsupported', false],
      ['agent:codex', 'ready', false],
      ['agent:grok', 'unsupported', true],
    ]);
  });

  test('a task handed to Codex asks through the approvals and ends with its answer', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, 'Have Codex run the tests.');
    // The task waits on the person with the program's own request.
    const card = page.locator('.approval-card', {hasText: 'npm test'});
    await card.waitFor({timeout: WAIT_MS});
    const {runtime, summary} = await run.program.call('hello');
    const ref = {location: {runtime, project: summary.project.id, session: summary.session.id}, kind: 'project', id: ''};
    const graph = await run.program.call('resource', {ref, operation: {kind: 'graph', input: null}});
    const asked = graph.tasks.find((one) => one.objective === OBJECTIVE)?.question?.request;
    assert.equal(asked?.summary, 'Codex runs it');
    assert.equal(asked?.preview, 'Run npm test');
    // The card words it as every command that runs as the person: the
    // request names no agent, and its line is the command's approval label.
    assert.equal(await card.locator('.approval-title').textContent(), 'QIV wants to:');
    assert.equal(await card.locator('.approval-line').textContent(),
      'Run this in the project folder. Not contained: it runs as you.\n  npm test');
    await card.locator('button', {hasText: 'Allow once'}).click();
    const task = page.locator('#tasks .task', {hasText: OBJECTIVE});
    await page.locator('#tasks .task.state-done').waitFor({timeout: WAIT_MS});
    await task.locator('button').click();
    const detail = page.locator('#task-detail');
    await detail.locator(':scope', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});
    await detail.locator(':scope', {hasText: 'program.execute'}).waitFor({timeout: WAIT_MS});
    await detail.locator(':scope', {hasText: 'wrote 1 file'}).waitFor({timeout: WAIT_MS});
  });
});
