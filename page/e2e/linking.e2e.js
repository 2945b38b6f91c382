// Two programs linked where a person links them: on the other computer's
// page (served with saved tokens) the person makes a code in Settings ›
// Devices › Add a device for another computer; on this computer's page
// they type that computer's address and the code, and it is linked. The
// other computer then lists this one among its devices, and a second client
// that brings the same code is told it was used. Both programs end, and
// nothing either started is left. A question an agent asks there is then
// answered from this computer's page: the other computer takes it from the
// link it paired as a computer, and from no saved token or device's
// session, and it leaves both lists.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  WAIT_MS,
  browserCode,
  demoScript,
  makeCode,
  openBrowser,
  openSettings,
  openWorkspace,
  processesUnder,
  signInWith,
  startProgram,
  startSavedRuntime,
  temporaryFolder,
  untilLinked,
  writeScript,
} from './support.js';

describe('linking two programs', () => {
  const run = {};
  before(async () => {
    run.peer = await startSavedRuntime();
    run.program = await startProgram({script: demoScript, delayMs: 0, model: 'mock:demo'});
    // One browser for each: a browser keeps cookies by host, not by port,
    // and all three pages are on 127.0.0.1.
    run.here = await openBrowser();
    run.there = await openBrowser();
    run.second = await openBrowser();
  });
  after(async () => {
    for (const browser of [run.here, run.there, run.second]) await browser?.close();
    await run.program?.stop();
    await run.peer?.stop();
  });

  test('a code made in the other computer\'s Settings links it from this page once', async () => {
    const {peer, program} = run;
    const there = await openWorkspace(run.there, peer.address);
    await openSettings(there);
    const made = await makeCode(there, 'computer');
    assert.match(made.shown, new RegExp(`add a computer by the address ${peer.origin} and this code\\.`));

    const here = await openWorkspace(run.here, program.address);
    const view = here.locator('#computers');
    await view.locator('.computer-target').fill(`${peer.origin}/`);
    await view.locator('.computer-code').fill(made.code);
    await view.locator('.computer-add button[type=submit]').click();
    await view.locator('li.computer[data-name="127.0.0.1"]').waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.computers-status').textContent(), '127.0.0.1 is linked.');
    await untilLinked(program, '127.0.0.1');

    // There this computer is a device signed in under the name it gave.
    await there.click('#view-bar a[data-view="chat"]');
    await openSettings(there);
    await there.locator('#device-rows li.signed-in', {hasText: 'QIV'}).waitFor({timeout: WAIT_MS});

    // The code is spent: a second client that brings it is refused.
    const second = await signInWith(run.second, peer.origin, made.code, 'Kitchen laptop');
    await second.locator('#signin-message', {hasText: 'That code or link did not work: it was used already, it ran out or it was mistyped.'})
      .waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.here.problems, []);
    assert.deepEqual(run.there.problems, []);

    await here.close();
    await there.close();
    await second.close();
    await program.stop();
    await peer.stop();
    assert.deepEqual(processesUnder(program.root), []);
    assert.deepEqual(processesUnder(peer.root), []);
  });
});

// The other computer's agent asks before it writes its file and, once
// allowed, ends; two lines, since a task that answers with one short line is
// asked again.
const ASKING = [
  {content: 'I will save the notes.', tool_calls: [{name: 'files.write', arguments: {path: 'notes.md', text: '# Notes\n'}}]},
  {content: 'Saved notes.md.\nIt holds one heading.'},
];
const TASKS_OWN =
  'an agent task\'s question is answered only on the computer the task runs on, or from a computer that linked it with an "Another computer" code made there';

// `method` called on `peer` over its /rpc with the bearer `token`: the
// envelope it answers.
async function rpcWith(peer, token, method, params) {
  const response = await fetch(`${peer.origin}/rpc`, {
    method: 'POST',
    headers: {authorization: `Bearer ${token}`, 'content-type': 'application/json'},
    body: JSON.stringify({method, params}),
  });
  return response.json();
}

// A device's session on `peer`: a code a script asked /pair for with the
// saved token, redeemed at /session as a device redeems one.
async function deviceSession(peer) {
  const code = await peer.pairingCode();
  const response = await fetch(`${peer.origin}/session`, {
    method: 'POST',
    headers: {'content-type': 'application/json', origin: peer.origin},
    body: JSON.stringify({code, name: 'Script'}),
  });
  assert.equal(response.status, 200);
  const cookie = /qiv-session-\d+=(qivs_[^;]+)/.exec(response.headers.get('set-cookie') ?? '');
  assert.ok(cookie, 'the device was signed in');
  return cookie[1];
}

describe("a linked computer's question answered from here", () => {
  const run = {};
  before(async () => {
    run.folder = temporaryFolder('qiv-asking-');
    run.peer = await startSavedRuntime({script: writeScript(run.folder, ASKING)});
    run.program = await startProgram({script: demoScript, delayMs: 0, model: 'mock:demo'});
    run.here = await openBrowser();
    run.there = await openBrowser();
  });
  after(async () => {
    for (const browser of [run.here, run.there]) await browser?.close();
    await run.program?.stop();
    await run.peer?.stop();
    if (run.folder) fs.rmSync(run.folder, {recursive: true, force: true});
  });

  test('the person answers it on this page, the other computer takes it and both lists clear', async () => {
    const {peer, program} = run;
    // There the person signs in and makes a code for another computer.
    const there = await signInWith(run.there, peer.origin, browserCode(peer), 'Studio desk');
    await there.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await openSettings(there);
    const made = await makeCode(there, 'computer');

    const here = await openWorkspace(run.here, program.address);
    const view = here.locator('#computers');
    await view.locator('.computer-target').fill(`${peer.origin}/`);
    await view.locator('.computer-code').fill(made.code);
    await view.locator('.computer-add button[type=submit]').click();
    await untilLinked(program, '127.0.0.1');

    // An agent there asks before it writes.
    const hello = await peer.call('hello');
    const ref = {
      location: {runtime: hello.runtime, project: hello.summary.project.id, session: hello.summary.session.id},
      kind: 'project',
      id: '',
    };
    const projectCall = (kind, input) => peer.call('resource', {ref, operation: {kind, input}});
    await projectCall('create_agent', {request_id: 'agent-writer', spec: {name: 'writer', role: 'writes'}});
    await projectCall('submit_task', {agent: 'writer', request_id: 'task-w', task: {objective: 'Save the notes'}});
    const questionThere = async () => (await peer.call('attention')).find((item) => item.kind === 'question');
    let asked;
    const deadline = Date.now() + WAIT_MS;
    while (!(asked = await questionThere())) {
      assert.ok(Date.now() < deadline, 'the agent there asked nothing');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }

    // A saved token or a device's session there answers it no more than before.
    const answer = {id: asked.id, decision: 'allow_once'};
    assert.deepEqual(await rpcWith(peer, peer.token, 'approve', answer), {ok: false, error: TASKS_OWN});
    assert.deepEqual(await rpcWith(peer, await deviceSession(peer), 'approve', answer), {ok: false, error: TASKS_OWN});
    assert.equal((await questionThere())?.id, asked.id, 'the question still waits there');

    // Here it is listed with its answers; the person allows it once.
    const item = here.locator(`.attention-item[data-kind="question"][data-id="${asked.id}"]`);
    await item.waitFor({timeout: WAIT_MS});
    assert.deepEqual(await item.locator('.choice').allTextContents(), asked.choices.map((choice) => choice.label));
    await item.locator('.choice-allow_once').click();
    await item.waitFor({state: 'detached', timeout: WAIT_MS});

    // There the task took it up: its question is gone from that list and the
    // file it asked to write is written.
    const folder = (await projectCall('workspace', null)).path;
    const until = Date.now() + WAIT_MS;
    for (;;) {
      const waiting = await peer.call('attention');
      const written = fs.existsSync(path.join(folder, 'notes.md'));
      if (!waiting.some((one) => one.kind === 'question') && written) break;
      assert.ok(Date.now() < until, `the answer was not taken there: ${JSON.stringify(waiting)}, written: ${written}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), '# Notes\n');
    assert.equal(await here.locator('.attention-item[data-kind="question"]').count(), 0);
    assert.deepEqual(run.here.problems, []);
    assert.deepEqual(run.there.problems, []);
  });
});
