// Keys on a computer where no Secret Service answers (no desktop session, no
// session bus): the Models view says where a key goes, a refused key stays
// in its field, a saved one is sealed in the home folder and serves the
// chat's model after the program is started again.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {WAIT_MS, demoScript, openBrowser, openWorkspace, sendMessage, startProgram} from './support.js';

const GOOD_KEY = 'sk-proj-sealed-0123456789abcdefghij';
const BAD_KEY = 'sk-proj-refused-0123456789abcdefghij';
const ANSWER = 'Answered with the saved key.';

// The provider: its model list takes the good key only, and its chat
// completions stream one answer to a request that carries it. With
// `held.next` set, the next answer stops after its text until `held.release()`.
function fakeOpenAi() {
  const completions = [];
  const held = {next: false, release: null};
  const server = http.createServer((request, response) => {
    const good = request.headers.authorization === `Bearer ${GOOD_KEY}`;
    if (request.url === '/v1/models') {
      response.writeHead(good ? 200 : 401, {'content-type': 'application/json'});
      response.end(good ? '{"data":[]}' : '{"error":{"message":"bad key"}}');
      return;
    }
    request.resume();
    request.on('end', () => {
      completions.push(request.headers.authorization);
      if (!good) {
        response.writeHead(401, {'content-type': 'application/json'});
        response.end('{"error":{"message":"bad key"}}');
        return;
      }
      response.writeHead(200, {'content-type': 'text/event-stream'});
      const chunk = (body) => response.write(`data: ${JSON.stringify(body)}\n\n`);
      chunk({choices: [{index: 0, delta: {role: 'assistant', content: ANSWER}, finish_reason: null}]});
      const finish = () => {
        chunk({choices: [{index: 0, delta: {}, finish_reason: 'stop'}]});
        chunk({choices: [], usage: {prompt_tokens: 3, completion_tokens: 5, total_tokens: 8}});
        response.end('data: [DONE]\n\n');
      };
      if (!held.next) return finish();
      held.next = false;
      held.release = finish;
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({server, completions, held})));
}

describe('keys without a Secret Service', () => {
  const run = {};
  before(async () => {
    run.fake = await fakeOpenAi();
    run.env = {
      OPENAI_BASE_URL: `http://127.0.0.1:${run.fake.server.address().port}/v1`,
      OPENAI_API_KEY: '',
      // As on a server reached over SSH: no bus, no display to start one on.
      DBUS_SESSION_BUS_ADDRESS: undefined,
      DISPLAY: undefined,
      WAYLAND_DISPLAY: undefined,
      QIV_SECRETS_KEY: undefined,
    };
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.fake?.server.close();
  });

  test('a key is sealed in the home folder and serves the next start', async () => {
    run.program = await startProgram({script: demoScript, delayMs: 0, env: run.env});
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const kept = page.locator('#keys-kept');
    await kept.filter({hasText: 'secrets.enc'}).waitFor({timeout: WAIT_MS});
    const where = await kept.textContent();
    assert.match(where, /^No keyring answers on this computer \(.+\): keys are kept sealed in .+secrets\.enc\.$/);

    const openai = page.locator('#model-rows li[data-provider="openai"]');
    const field = openai.locator('input[type="password"]');
    await field.fill(BAD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#models-status', {hasText: 'That key was not accepted.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await field.inputValue(), BAD_KEY, 'a refused key stays to be mended');

    await field.fill(GOOD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#models-status', {hasText: 'OpenAI key saved.'}).waitFor({timeout: WAIT_MS});
    await page.locator('#saved-keys li[data-provider="openai"]').waitFor({timeout: WAIT_MS});
    const sealed = fs.readFileSync(path.join(run.program.store, 'secrets.enc'), 'utf8');
    assert.ok(!sealed.includes(GOOD_KEY), 'the key is sealed, not written out');
    await page.close();

    // Started again on the provider's model, with no key in the environment.
    await run.program.stop({keep: true});
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      model: 'openai:gpt-4o-mini',
      env: run.env,
      root: run.program.root,
    });
    const again = await openWorkspace(run.browser, run.program.address);
    await sendMessage(again, 'Say something');
    await again.locator('#transcript', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});
    assert.ok(run.fake.completions.length > 0);
    assert.ok(run.fake.completions.every((authorization) => authorization === `Bearer ${GOOD_KEY}`));
  });

  test('a forgotten key goes out with no later request, and the next turn says it is missing', async () => {
    await run.program?.stop();
    run.program = await startProgram({script: demoScript, delayMs: 0, env: run.env});
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const openai = page.locator('#model-rows li[data-provider="openai"]');
    await openai.locator('input[type="password"]').fill(GOOD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#models-status', {hasText: 'OpenAI key saved.'}).waitFor({timeout: WAIT_MS});
    await page.fill('#model-spec', 'openai:gpt-4o-mini');
    await page.press('#model-spec', 'Enter');
    await page.locator('#model-label', {hasText: 'openai gpt-4o-mini'}).waitFor({timeout: WAIT_MS});
    // Forgotten while the answer streams: the answer under way ends as it began.
    run.fake.held.next = true;
    await sendMessage(page, 'Say something');
    const until = Date.now() + WAIT_MS;
    while (run.fake.held.release === null && Date.now() < until) await page.waitForTimeout(20);
    assert.ok(run.fake.held.release, 'the answer streams');
    const sent = run.fake.completions.length;
    assert.equal(run.fake.completions.at(-1), `Bearer ${GOOD_KEY}`);

    await page.locator('#saved-keys li[data-provider="openai"] button', {hasText: 'Forget'}).click();
    await page.locator('#models-status', {hasText: 'OpenAI key forgotten.'}).waitFor({timeout: WAIT_MS});
    await openai.locator('.model-row-detail', {hasText: 'no key'}).waitFor({timeout: WAIT_MS});
    run.fake.held.release();
    await page.locator('#transcript .turn[data-finished="true"]', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});

    // The same chat, then the same chat after a reload: each turn fails in
    // words, and the provider hears nothing more.
    for (const reload of [false, true]) {
      if (reload) {
        await page.reload();
        await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
      }
      const failed = page.locator('#transcript .turn[data-finished="true"] .turn-error', {
        hasText: 'missing credential: OPENAI_API_KEY',
      });
      const before = await failed.count();
      await sendMessage(page, reload ? 'After the reload' : 'Once more');
      await page.waitForFunction(
        ([count]) =>
          [...document.querySelectorAll('#transcript .turn[data-finished="true"] .turn-error')].filter((node) =>
            node.textContent.includes('missing credential: OPENAI_API_KEY'),
          ).length > count,
        [before],
        {timeout: WAIT_MS},
      );
      assert.equal(run.fake.completions.length, sent, 'no request after Forget');
    }
    await page.close();
  });

  test('a remembered model whose key is gone opens, says so at each turn, and answers once the key is saved', async () => {
    await run.program?.stop();
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      model: 'openai:gpt-4o-mini',
      env: {...run.env, OPENAI_API_KEY: GOOD_KEY},
    });
    await run.program.stop({keep: true});
    // Started again with no model named and no key anywhere.
    run.program = await startProgram({script: demoScript, delayMs: 0, model: null, env: run.env, root: run.program.root});
    const page = await openWorkspace(run.browser, run.program.address);
    await page.locator('#model-label', {hasText: 'openai gpt-4o-mini'}).waitFor({timeout: WAIT_MS});
    const sent = run.fake.completions.length;
    await sendMessage(page, 'Say something');
    const said = await page.locator('#transcript .turn[data-finished="true"] .turn-error').first();
    await said.waitFor({timeout: WAIT_MS});
    assert.match(await said.textContent(), /OPENAI_API_KEY/);
    assert.equal(run.fake.completions.length, sent, 'nothing is sent without a key');

    await page.click('#models-open');
    const openai = page.locator('#model-rows li[data-provider="openai"]');
    await openai.locator('.model-row-detail', {hasText: 'no key'}).waitFor({timeout: WAIT_MS});
    await openai.locator('input[type="password"]').fill(GOOD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#models-status', {hasText: 'OpenAI key saved.'}).waitFor({timeout: WAIT_MS});
    await sendMessage(page, 'Now say something');
    await page.locator('#transcript .turn[data-finished="true"]', {hasText: ANSWER}).waitFor({timeout: WAIT_MS});
    assert.equal(run.fake.completions.at(-1), `Bearer ${GOOD_KEY}`);
    await page.close();
  });
});
