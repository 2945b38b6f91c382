// A webhook automation from the Automations view: its address set up on the
// base this runtime offers, with a secret shown once; the address checked
// with a signed preview to the program's own listener; switched on with
// Prepare and Activate; and then a delivery signed by python3 and posted by
// curl starts its run once, a repeat naming the same run.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';

import {WAIT_MS, currentRef, openWorkspace, programAndBrowser, temporaryFolder, writeScript} from './support.js';

async function hostSays(program, kind, input) {
  try {
    return {answer: await program.call('resource', {ref: await currentRef(program, 'project'), operation: {kind, input}})};
  } catch (error) {
    return {error: error.message};
  }
}

// The five signed headers of a delivery, as a sender in python3 makes them.
const SIGNER = `
import base64, hashlib, hmac, sys, time
endpoint, connection, secret, event, body = sys.argv[1:6]
stamp = str(int(time.time() * 1000))
text = "\\n".join(["qiv-webhook-v1", endpoint, connection, "deliver", stamp, event]) + "\\n" + body
mac = hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()
print("x-qiv-connection: " + connection)
print("x-qiv-mode: deliver")
print("x-qiv-timestamp: " + stamp)
print("x-qiv-event: " + event)
print("x-qiv-signature: v1=" + base64.urlsafe_b64encode(mac).rstrip(b"=").decode())
`;

function deliver(address, endpoint, connection, secret, event, body) {
  const headers = execFileSync('python3', ['-c', SIGNER, endpoint, connection, secret, event, body], {encoding: 'utf8'})
    .trim()
    .split('\n');
  const url = new URL(`/webhooks/v1/${endpoint}`, address).toString();
  const args = ['-sS', '-o', '-', '-w', '\n%{http_code}', '-X', 'POST', '-H', 'content-type: application/json', '--data-binary', body];
  for (const header of headers) args.push('-H', header);
  const out = execFileSync('curl', [...args, url], {encoding: 'utf8', env: {...process.env, http_proxy: '', https_proxy: ''}});
  const lines = out.split('\n');
  return {status: Number(lines.pop()), body: JSON.parse(lines.join('\n'))};
}

describe('webhooks', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Done.'}]), delayMs: 5});

  test('an address is set up, checked and switched on, and a signed delivery starts its run once', async () => {
    const hook = await hostSays(run.program, 'automation_save', {
      request: 'save-hook',
      draft: {
        name: 'On an order',
        trigger: {kind: 'webhook'},
        inputs: [],
        steps: [{id: 's1', name: 'Ask', action: {kind: 'approval', title: 'Ship it?', inputs: []}}],
      },
    });
    assert.equal(hook.error, undefined);
    const automation = hook.answer.automation;
    const offered = await hostSays(run.program, 'webhook_get', {automation});
    assert.equal(offered.answer.endpoint, null);
    assert.equal(offered.answer.connection.available, true);
    const local = offered.answer.connection.bases[0];
    assert.match(local, /^http:\/\/127\.0\.0\.1:\d+\/$/);

    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    await view.locator(`.automation-list li[data-automation="${automation}"] button`).click();
    const section = view.locator('.automation-webhook');
    await section.locator('.automation-webhook-base option', {hasText: local}).waitFor({state: 'attached', timeout: WAIT_MS});

    // An address the rules refuse is answered in the host's words.
    await section.locator('.automation-webhook-other').fill('https://hooks.example.com:8443/');
    await section.locator('.automation-webhook-setup').click();
    await messages
      .locator('.tone-error', {hasText: "Use an HTTPS base on port443 or this runtime's local listener, without credentials or another path."})
      .waitFor({timeout: WAIT_MS});

    await section.locator('.automation-webhook-other').fill('');
    await section.locator('.automation-webhook-limit').fill('5');
    await section.locator('.automation-webhook-setup').click();
    await messages.locator('.tone-success', {hasText: 'Set up: check the address'}).waitFor({timeout: WAIT_MS});
    const secret = (await section.locator('.automation-webhook-secret code').textContent()).trim();
    assert.match(secret, /^[A-Za-z0-9_-]{43}$/);
    const set = await hostSays(run.program, 'webhook_get', {automation});
    const endpoint = set.answer.endpoint;
    assert.equal(endpoint.draft.max_per_hour, 5);
    assert.equal(endpoint.draft.availability, 'pending');
    assert.equal(await section.locator('.automation-webhook-address code').textContent(), endpoint.draft.url);
    assert.equal(JSON.stringify(set.answer).includes(secret), false);

    // Switching on before the check is refused; the check makes it local.
    await view.locator('.automation-prepare').click();
    await messages.locator('.tone-error', {hasText: 'verify this webhook connection before activation'}).waitFor({timeout: WAIT_MS});
    await section.locator('.automation-webhook-check').click();
    await messages.locator('.tone-success', {hasText: 'The address answered its preview (local)'}).waitFor({timeout: WAIT_MS});
    await section.locator('.automation-webhook-state', {hasText: 'local'}).waitFor({timeout: WAIT_MS});
    await section.locator('.automation-webhook-deliveries li', {hasText: 'preview'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-prepare').click();
    await messages.locator('.tone-success', {hasText: 'Prepared revision 1'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-activate').click();
    await messages.locator('.tone-success', {hasText: 'Active.'}).waitFor({timeout: WAIT_MS});

    const first = deliver(run.program.address, endpoint.id, endpoint.draft.id, secret, 'order.1', '{"inputs":{}}');
    assert.equal(first.status, 202, JSON.stringify(first.body));
    assert.equal(first.body.duplicate, false);
    const again = deliver(run.program.address, endpoint.id, endpoint.draft.id, secret, 'order.1', '{ "inputs": {} }');
    assert.equal(again.status, 202);
    assert.equal(again.body.run, first.body.run);
    assert.equal(again.body.duplicate, true);
    const forged = deliver(run.program.address, endpoint.id, endpoint.draft.id, 'A'.repeat(43), 'order.2', '{"inputs":{}}');
    assert.equal(forged.status, 401);
    assert.deepEqual(forged.body, {error: 'Request not verified'});
    const log = (await hostSays(run.program, 'webhook_get', {automation})).answer.deliveries.map((one) => one.state);
    assert.deepEqual(log, ['preview', 'admitted', 'duplicate', 'rejected']);
  });

  test('a webhook draft made in the view is saved with its connection, and a signed delivery starts its run', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('a.view-link[data-view="automations"]');
    const view = page.locator('#view-automations');
    const messages = view.locator('.automation-messages');
    await view.locator('.automation-new').click();
    await view.locator('.automation-name').fill('On a push');
    await view.locator('.automation-prompt').fill('Say what came in');
    await view.locator('.automation-starts').selectOption('webhook');
    await view.locator('.automation-preview').click();
    await messages.locator('p', {hasText: 'Its verified webhook starts it.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-save').click();
    await messages.locator('.tone-success', {hasText: 'Saved On a push, revision 1.'}).waitFor({timeout: WAIT_MS});
    const automation = await view.locator('.automation-list li', {hasText: 'On a push'}).getAttribute('data-automation');
    const saved = await hostSays(run.program, 'automation_get', {automation});
    assert.deepEqual(saved.answer.entry.revision.draft.trigger, {kind: 'webhook'}, JSON.stringify(saved));

    // No address and no secret yet: the section says so, switching it on is
    // refused in the host's words, and the view goes on.
    const section = view.locator('.automation-webhook');
    await section.locator('p', {hasText: 'No address yet: set one up on a base below.'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-prepare').click();
    await messages.locator('.tone-error', {hasText: 'connect this webhook before activation'}).waitFor({timeout: WAIT_MS});

    await section.locator('.automation-webhook-setup').click();
    await messages.locator('.tone-success', {hasText: 'Set up: check the address'}).waitFor({timeout: WAIT_MS});
    const secret = (await section.locator('.automation-webhook-secret code').textContent()).trim();
    await section.locator('.automation-webhook-check').click();
    await messages.locator('.tone-success', {hasText: 'The address answered its preview (local)'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-prepare').click();
    await messages.locator('.tone-success', {hasText: 'Prepared revision 1'}).waitFor({timeout: WAIT_MS});
    await view.locator('.automation-activate').click();
    await messages.locator('.tone-success', {hasText: 'Active.'}).waitFor({timeout: WAIT_MS});

    const {endpoint} = (await hostSays(run.program, 'webhook_get', {automation})).answer;
    const started = deliver(run.program.address, endpoint.id, endpoint.draft.id, secret, 'push.1', '{"inputs":{}}');
    assert.equal(started.status, 202, JSON.stringify(started.body));
    // The run the delivery started is among the automation's runs in the view.
    await view.locator(`.automation-runs .automation-run-id[title="${started.body.run}"]`).waitFor({timeout: WAIT_MS});
  });
});
