// The outside agent programs in Chromium against the real program: with
// QIV_CODEX_ACP naming the ACP client's scripted agent, the Models view
// lists Codex as ready and Claude Code and Grok as unsupported, with a
// set-up step only for an offer that names one. A chat's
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

  test('the Models view lists the offers, with a set-up step only where an offer names one', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const offer = (spec) => page.locator(`#worker-offers li[data-spec="${spec}"]`);
    await offer('agent:codex').locator('.worker-state', {hasText: 'ready'}).waitFor({timeout: WAIT_MS});
    assert.equal(await offer('agent:codex').locator('.worker-title').textContent(), 'Codex');
    assert.equal(await offer('agent:claude-code').locator('.worker-state').textContent(), 'unsupported');
    assert.equal(await offer('agent:grok').locator('.worker-state').textContent(), 'unsupported');

    // No offer of this program names a step: there is nothing to set up.
    const offers = await run.program.call('worker_offers');
    assert.deepEqual(offers.map((o) => [o.spec, o.state, o.discoverable, o.action]), [
      ['agent:claude-code', 'unsupported', false, null],
      ['agent:codex', 'ready', false, null],
      ['agent:grok', 'unsupported', true, null],
    ]);
    assert.equal(await page.locator('#worker-offers .worker-setup').count(), 0);

    // Offers that name steps: a check only asks for the offers again; any
    // other step goes to worker_setup with the Terminal's size, in a
    // Terminal under the program's row titled with the step's label.
    await page.route('**/rpc', async (route) => {
      if (route.request().postDataJSON()?.method !== 'worker_offers') return route.continue();
      const response = await route.fetch();
      const envelope = await response.json();
      const steps = {
        'agent:grok': {id: 'check', kind: 'check', label: 'Check again'},
        'agent:codex': {id: 'install', kind: 'install', label: 'Install Codex'},
      };
      for (const one of envelope.result) one.action = steps[one.spec] ?? null;
      return route.fulfill({response, json: envelope});
    });
    const methods = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/rpc')) methods.push(request.postDataJSON()?.method);
    });
    const rpc = (method) => page.waitForRequest((request) => request.url().endsWith('/rpc') && request.postDataJSON()?.method === method, {timeout: WAIT_MS});
    await page.click('#models .panel-close');
    await page.click('#models-open');
    const check = offer('agent:grok').locator('.worker-setup');
    await check.waitFor({timeout: WAIT_MS});
    assert.equal(await check.textContent(), 'Check again');
    assert.equal(await offer('agent:claude-code').locator('.worker-setup').count(), 0);

    const askedAgain = rpc('worker_offers');
    await check.click();
    await askedAgain;
    await offer('agent:grok').locator('.worker-setup').waitFor({timeout: WAIT_MS});

    const setUp = rpc('worker_setup');
    await offer('agent:codex').locator('.worker-setup', {hasText: 'Install Codex'}).click();
    const sent = (await setUp).postDataJSON().params;
    assert.equal(sent.spec, 'agent:codex');
    assert.equal(sent.action, 'install');
    assert.ok(Number.isInteger(sent.cols) && sent.cols > 0 && Number.isInteger(sent.rows) && sent.rows > 0, JSON.stringify(sent));
    const terminal = offer('agent:codex').locator('.worker-setup-run');
    assert.equal(await terminal.locator('h3').textContent(), 'Install Codex');
    // This program's host has no step to run: its refusal is said there.
    await terminal.locator('.terminal-status', {hasText: 'that agent program is not offered here'}).waitFor({timeout: WAIT_MS});
    assert.equal(methods.filter((method) => method === 'worker_setup').length, 1, 'the check set nothing up');
    await page.close();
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
