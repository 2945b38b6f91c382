// Two programs linked where a person links them: on the other computer's
// page (served with saved tokens) the person makes a code in Settings ›
// Devices › Add a device for another computer; on this computer's page
// they type that computer's address and the code, and it is linked. The
// other computer then lists this one among its devices, and a second client
// that brings the same code is told it was used. Both programs end, and
// nothing either started is left.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {
  WAIT_MS,
  demoScript,
  makeCode,
  openBrowser,
  openSettings,
  openWorkspace,
  processesUnder,
  signInWith,
  startProgram,
  startSavedRuntime,
  untilLinked,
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
