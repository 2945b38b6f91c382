// What the person enters is answered in words, never dropped without one: a
// model name the chosen provider does not answer as, a /model switch to such
// a name, an Ollama model with no Ollama server, /exit in a page, and a daily
// time that is not a time of day.
import {describe, test} from 'node:test';
import assert from 'node:assert/strict';

import {
  WAIT_MS,
  closedAddress,
  currentRef,
  openWorkspace,
  programAndBrowser,
  sendMessage,
  startProgram,
  temporaryFolder,
  writeScript,
} from './support.js';

describe('inputs answered in words', () => {
  const run = programAndBrowser({script: () => writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]), delayMs: 5});

  test('a model name the provider does not answer as is said, in the box and by /model', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.fill('#model-spec', 'nonesuch-model');
    await page.press('#model-spec', 'Enter');
    await page.locator('#status', {hasText: 'mock has no model `nonesuch-model` and answers as `mock-script`'})
      .waitFor({timeout: WAIT_MS});

    // A switch that changed nothing but the record is a warning, not a success.
    await sendMessage(page, '/model bogus:x');
    const said = page.locator('.block-text', {hasText: 'has no model `bogus:x`'}).last();
    await said.waitFor({timeout: WAIT_MS});
    assert.match(await said.getAttribute('class'), /\btone-warning\b/);
    assert.deepEqual(run.browser.problems, []);
  });

  test('an Ollama model chosen while no Ollama server answers says at once how to start it', async () => {
    const program = await startProgram({
      script: writeScript(temporaryFolder('qiv-page-script-'), [{content: 'Hello.'}]),
      delayMs: 5,
      env: {OLLAMA_HOST: await closedAddress()},
    });
    try {
      const page = await openWorkspace(run.browser, program.address);
      await page.fill('#model-spec', 'ollama:qwen3:4b');
      await page.press('#model-spec', 'Enter');
      await page.locator('#status', {hasText: 'Ollama is not running here; `ollama serve` starts it'})
        .waitFor({timeout: WAIT_MS});
      // A turn on it, after its retries, ends in the same words, not the transport's.
      await sendMessage(page, 'Hello there');
      const failed = page.locator('#transcript .turn[data-finished="true"] .turn-error').last();
      await failed.waitFor({timeout: 3 * WAIT_MS});
      const said = await failed.textContent();
      assert.match(said, /Ollama is not running here; `ollama serve` starts it$/);
      assert.doesNotMatch(said, /Failed to connect|connection refused/i);
      await page.close();
    } finally {
      await program.stop();
    }
  });

  test('/exit in a page says what leaving is here', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await sendMessage(page, '/exit');
    await page.locator('.command-note', {hasText: 'This chat is saved: choose another on the left, or close this tab to leave.'})
      .waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  // The program's window gives the page its bridge, whose quit closes it: a
  // stand-in bridge here carries the calls to the served program and notes
  // the quit.
  test('/exit in the window closes it', async () => {
    const token = new URL(run.program.address).searchParams.get('token');
    const page = await run.browser.newPage();
    await page.addInitScript((key) => {
      globalThis.quits = 0;
      globalThis.qiv_call = async ({method, params}) => {
        if (method === 'quit') {
          globalThis.quits += 1;
          return null;
        }
        const response = await fetch('/rpc', {
          method: 'POST',
          headers: {'content-type': 'application/json', 'x-qiv-token': key},
          body: JSON.stringify({method, params}),
        });
        const envelope = await response.json();
        if (!envelope.ok) throw envelope.error;
        return envelope.result;
      };
      globalThis.qiv_subscribe = async ({channel}) => {
        const source = new EventSource(`/events?token=${key}`);
        source.onmessage = (message) => channel(message.data);
      };
    }, token);
    await page.goto(run.program.address);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    await sendMessage(page, '/exit');
    await page.waitForFunction(() => globalThis.quits === 1, null, {timeout: WAIT_MS});
    assert.equal(await page.locator('.command-note').count(), 0);
    await page.close();
    assert.deepEqual(run.browser.problems, []);
  });

  test('a daily time that is no time of day is refused beside its field, and nothing is saved', async () => {
    const ref = await currentRef(run.program, 'project');
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#view-bar a[data-view="automations"]');
    const view = page.locator('#view-automations');
    await view.locator('.automation-name').fill('Morning notes');
    await view.locator('.automation-prompt').fill('Write the notes');
    await view.locator('.automation-at').fill('25:99');
    await view.locator('.automation-save').click();
    const refused = view.locator('.automation-at-refused', {hasText: '`25:99` is not a time of day; use HH:MM, e.g. 09:00'});
    await refused.waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-at').getAttribute('aria-invalid'), 'true');
    // Beside the field: right under it.
    const field = await view.locator('.automation-at').boundingBox();
    const words = await refused.boundingBox();
    assert.ok(words.y >= field.y + field.height - 1 && words.y - (field.y + field.height) < 40, 'the refusal is not by its field');
    await view.locator('.automation-messages .tone-error', {hasText: 'Not saved'}).waitFor({timeout: WAIT_MS});
    const listed = await run.program.call('resource', {ref, operation: {kind: 'automations', input: {}}});
    assert.deepEqual(listed.entries, [], `saved: ${JSON.stringify(listed)}`);

    // A time of day is saved, and the refusal goes.
    await view.locator('.automation-at').fill('7:30');
    assert.equal(await refused.count(), 0);
    await view.locator('.automation-save').click();
    await view.locator('.automation-messages .tone-success', {hasText: 'Saved Morning notes, revision 1.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.automation-at').getAttribute('aria-invalid'), null);
    assert.deepEqual(run.browser.problems, []);
  });
});
