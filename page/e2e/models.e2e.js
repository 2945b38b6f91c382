// The Models view in Chromium against the real program, whose secrets go to
// a keyring of their own (ctest runs this file under scripts/keyring-session)
// and whose OpenAI key checks reach a loopback fake of the provider's model
// list: a refused key changes nothing, an accepted one turns the row to
// "key set", Forget brings "no key" back, and the key never shows in the page.
// Model accounts are added (an API-key account only with a key the provider
// takes), listed and removed the same way.
// A tool that is not installed is installed from its row, here by a scripted
// npm. With scripted `claude` and `codex` tools the subscription rows tell
// each tool's own sign-in state. Ollama's row, against a loopback stand-in
// of its server, opens the maker's download page, starts a scripted
// `ollama` and downloads a model with its progress.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

import {
  BAD_KEY,
  GOOD_KEY,
  WAIT_MS,
  closedAddress,
  demoScript,
  fakeOpenAi,
  openBrowser,
  openWorkspace,
  scriptedTool,
  startProgram,
  temporaryFolder,
} from './support.js';

describe('the Models view', () => {
  const run = {};
  before(async () => {
    assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under scripts/keyring-session');
    run.fake = await fakeOpenAi();
    const base = `http://127.0.0.1:${run.fake.server.address().port}/v1`;
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {
        OPENAI_BASE_URL: base,
        OPENAI_API_KEY: '',
        ANTHROPIC_API_KEY: '',
        OPENCODE_GO_API_KEY: '',
        // No sign-in tool here: a subscription never signed in needs none to go.
        QIV_CLAUDE_BIN: '/nonexistent/claude',
        QIV_CODEX_BIN: '/nonexistent/codex',
        // An npm of the test's own, which says what it was asked to install.
        PATH: `${path.dirname(scriptedTool(temporaryFolder('qiv-npm-'), 'npm', 'echo "npm $*"'))}:${process.env.PATH}`,
      },
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.fake?.server.close();
  });

  test('a key is checked, saved, shown as set and forgotten', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const openai = page.locator('#model-rows li[data-provider="openai"]');
    await openai.locator('.model-row-detail', {hasText: 'no key'}).waitFor({timeout: WAIT_MS});
    const field = openai.locator('input[type="password"]');

    await field.fill(BAD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#models-status', {hasText: 'That key was not accepted.'}).waitFor({timeout: WAIT_MS});
    // A refused key stays in its field to be mended.
    assert.equal(await field.inputValue(), BAD_KEY);
    assert.equal(await openai.locator('.model-row-detail').textContent(), 'no key');
    assert.equal(await page.locator('#keys-kept').textContent(), 'Keys are kept in the system keyring.');
    assert.equal(await page.locator('#saved-keys li').count(), 0);
    assert.deepEqual(await run.program.call('api_keys'), {can_save: true, saved: [], kept: 'Keys are kept in the system keyring.'});

    await field.fill(GOOD_KEY);
    await openai.locator('button', {hasText: 'Save key'}).click();
    await page.locator('#model-rows li[data-provider="openai"] .model-row-detail', {hasText: 'key set'})
      .waitFor({timeout: WAIT_MS});
    await page.locator('#saved-keys li[data-provider="openai"]').waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#model-rows li[data-provider="openai"] input[type="password"]').inputValue(), '');
    const shown = await page.content();
    assert.ok(!shown.includes(GOOD_KEY) && !shown.includes(BAD_KEY), 'no key in the page');
    assert.deepEqual(run.fake.seen.map((r) => r.path), ['/v1/models', '/v1/models']);

    await page.locator('#saved-keys li[data-provider="openai"] button', {hasText: 'Forget'}).click();
    await page.locator('#model-rows li[data-provider="openai"] .model-row-detail', {hasText: 'no key'})
      .waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#saved-keys li').count(), 0);
    assert.deepEqual(await run.program.call('api_keys'), {can_save: true, saved: [], kept: 'Keys are kept in the system keyring.'});
  });

  test("a tool that is not installed is installed through its row's step", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const claude = page.locator('#model-rows li[data-provider="claude"]');
    await claude.locator('button', {hasText: 'Install'}).click();
    await claude.locator('.job[data-state="done"]').waitFor({timeout: WAIT_MS});
    assert.match(
      await claude.locator('.job-lines').textContent(),
      /^npm install --global --prefix \S+ --no-fund --no-audit @anthropic-ai\/claude-code@\S+\n$/,
    );
    assert.equal(await page.locator('#models-status').textContent(), '');
  });

  test('model accounts are added, listed and removed', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const form = page.locator('#account-add');
    await form.waitFor({timeout: WAIT_MS});
    const rows = page.locator('#model-accounts li.account-row');
    const checks = run.fake.seen.length;

    await form.locator('select').selectOption('openai');
    await form.locator('input[aria-label="Account name"]').fill('Work');
    const key = form.locator('input[type="password"]');
    await key.fill(BAD_KEY);
    await form.locator('button', {hasText: 'Add account'}).click();
    // The refusal shows under the form, in sight where the person is.
    const said = page.locator('#account-add-status', {hasText: 'That key was not accepted.'});
    await said.waitFor({timeout: WAIT_MS});
    const inSight = await said.evaluate((line) => {
      const shown = line.getBoundingClientRect();
      const view = document.querySelector('#models').getBoundingClientRect();
      return shown.height > 0 && shown.top >= view.top && shown.bottom <= view.bottom;
    });
    assert.ok(inSight, 'the refusal lies out of sight in the Models view');
    assert.equal(await key.inputValue(), BAD_KEY);
    assert.equal(await rows.count(), 0);
    assert.deepEqual(await run.program.call('model_accounts'), []);

    await key.fill(GOOD_KEY);
    await form.locator('button', {hasText: 'Add account'}).click();
    const work = rows.filter({hasText: 'Work'});
    await work.waitFor({timeout: WAIT_MS});
    assert.equal(await work.locator('.account-provider').textContent(), 'OpenAI');
    assert.equal(await work.locator('.account-state').textContent(), 'active');
    assert.equal(await key.inputValue(), '');
    assert.deepEqual(run.fake.seen.slice(checks).map((r) => r.path), ['/v1/models', '/v1/models']);

    // A subscription takes no key here: its tool signs it in later.
    await form.locator('select').selectOption('claude');
    assert.equal(await key.isVisible(), false);
    await form.locator('button', {hasText: 'Add account'}).click();
    const claude = rows.filter({hasText: 'Claude subscription'});
    await claude.waitFor({timeout: WAIT_MS});
    assert.equal(await claude.locator('.account-name').textContent(), 'Account 2');
    assert.equal(await claude.locator('.account-state').textContent(), 'reconnecting');

    const listed = await run.program.call('model_accounts');
    assert.deepEqual(listed.map((a) => [a.provider, a.name, a.state]), [
      ['openai', 'Work', 'active'],
      ['claude', 'Account 2', 'reconnecting'],
    ]);
    const shown = await page.content();
    assert.ok(!shown.includes(GOOD_KEY) && !shown.includes(BAD_KEY), 'no key in the page');
    assert.ok(!JSON.stringify(listed).includes(GOOD_KEY), 'no key in the answer');

    await work.locator('button', {hasText: 'Remove'}).click();
    await work.locator('.account-ask button', {hasText: 'Yes'}).click();
    await page.locator('#models-status', {hasText: 'Account removed.'}).waitFor({timeout: WAIT_MS});
    await claude.locator('button', {hasText: 'Remove'}).click();
    await claude.locator('.account-ask button', {hasText: 'Yes'}).click();
    await rows.first().waitFor({state: 'detached', timeout: WAIT_MS});
    assert.equal(await rows.count(), 0);
    assert.deepEqual(await run.program.call('model_accounts'), []);
  });
});

// A local Ollama of the test's own that has pulled `pulled` and streams a
// pull's progress as the server does. With `stopped` it answers only once
// its `ollama serve` has asked it to (before, every connection is dropped,
// as when nothing listens).
async function fakeOllama(pulled, {stopped = false} = {}) {
  const fake = {started: !stopped, pulls: []};
  fake.server = http.createServer((request, response) => {
    if (request.url === '/started') {
      fake.started = true;
      response.end();
      return;
    }
    if (!fake.started) {
      request.socket.destroy();
      return;
    }
    if (request.method === 'GET' && request.url === '/api/tags') {
      response.writeHead(200, {'content-type': 'application/json'});
      response.end(JSON.stringify({models: pulled.map((name) => ({name}))}));
      return;
    }
    if (request.method !== 'POST' || request.url !== '/api/pull') {
      response.writeHead(404, {'content-type': 'application/json'});
      response.end('{"error":"not here"}');
      return;
    }
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      fake.pulls.push(JSON.parse(body));
      response.writeHead(200, {'content-type': 'application/x-ndjson'});
      for (const line of [
        {status: 'pulling manifest'},
        {status: 'downloading', completed: 1, total: 4},
        {status: 'downloading', completed: 1, total: 4},
        {status: 'success'},
      ]) {
        response.write(`${JSON.stringify(line)}\n`);
      }
      response.end();
    });
  });
  await new Promise((resolve) => fake.server.listen(0, '127.0.0.1', resolve));
  fake.address = `http://127.0.0.1:${fake.server.address().port}`;
  return fake;
}

describe('a model named in the top bar', () => {
  const run = {};
  before(async () => {
    run.ollama = await fakeOllama(['qwen3:8b']);
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {OLLAMA_HOST: run.ollama.address},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.ollama?.server.close();
  });

  test('is chosen even when Ollama lacks it, and the page says so in words', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.fill('#model-spec', 'ollama:qwen3:4b');
    await page.press('#model-spec', 'Enter');
    await page.locator('#status', {hasText: 'Ollama here has no model `qwen3:4b`; `ollama pull qwen3:4b` fetches it'})
      .waitFor({timeout: WAIT_MS});
    assert.match(await page.locator('#model-label').textContent(), /^ollama qwen3:4b/);
    assert.match((await run.program.call('summary')).model, /^ollama qwen3:4b/);

    // A tag it lists says nothing more; the note of the last choice goes.
    await page.fill('#model-spec', 'ollama:qwen3:8b');
    await page.press('#model-spec', 'Enter');
    await page.locator('#model-label', {hasText: 'qwen3:8b'}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#status').textContent(), '');
  });
});

describe('the subscription rows', () => {
  const run = {};
  before(async () => {
    const tools = temporaryFolder('qiv-tools-');
    const claude = scriptedTool(
      tools,
      'claude',
      `[ "$1 $2" = "auth status" ] || exit 2
echo '{"loggedIn": true, "authMethod": "claude.ai", "email": "person@example.com"}'`,
    );
    // Signed out; its app server lists nothing, so the row keeps its own model.
    const codex = scriptedTool(tools, 'codex', `[ "$1 $2" = "login status" ] || exit 1
echo 'Not logged in'
exit 1`);
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {QIV_CLAUDE_BIN: claude, QIV_CODEX_BIN: codex, OLLAMA_HOST: await closedAddress()},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test("each tool's own status shows in its row", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const claude = page.locator('#model-rows li[data-provider="claude"]');
    await claude.locator('.model-row-ready').waitFor({timeout: WAIT_MS});
    assert.equal(await claude.locator('.model-row-label').textContent(), 'Claude subscription');
    assert.equal(await claude.locator('.model-row-identity').textContent(), 'person@example.com');
    assert.equal(await claude.locator('.model-row-detail').textContent(), 'claude.ai');
    assert.equal(await claude.locator('.model-row-fix').count(), 0);

    const codex = page.locator('#model-rows li[data-provider="codex"]');
    assert.equal(await codex.locator('.model-row-label').textContent(), 'ChatGPT subscription (Codex)');
    assert.equal(await codex.locator('.model-row-not-ready').textContent(), 'not ready');
    assert.equal(await codex.locator('.model-row-detail').textContent(), 'not signed in');
    assert.equal(await codex.locator('.model-row-fix').textContent(), 'codex login');
    assert.equal(await codex.locator('button.model-row-copy').count(), 1);

    const ollama = page.locator('#model-rows li[data-provider="ollama"]');
    assert.equal(await ollama.locator('.model-row-detail').textContent(), 'not running');

    // The picker offers Claude's models with their efforts.
    await page.focus('#model-picker');
    await page.locator('#model-picker option[value="claude:opus@high"]').waitFor({state: 'attached', timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });
});

describe("Ollama's row", () => {
  const run = {};
  before(async () => {
    run.fake = await fakeOllama([], {stopped: true});
    const tools = temporaryFolder('qiv-tools-');
    run.opened = path.join(tools, 'opened.txt');
    run.served = path.join(tools, 'served.txt');
    // The browser the page's Get Ollama reaches, and an Ollama whose server
    // tells the stand-in it runs.
    scriptedTool(tools, 'xdg-open', `echo "$1" >> '${run.opened}'`);
    scriptedTool(tools, 'ollama', `echo "$*" >> '${run.served}'; curl -s '${run.fake.address}/started'`);
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {OLLAMA_HOST: run.fake.address, PATH: `${tools}:${process.env.PATH}`},
    });
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.fake?.server.close();
  });

  test('gets Ollama, starts its server and downloads a model, saying a bad name', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    await page.click('#models-open');
    const ollama = page.locator('#model-rows li[data-provider="ollama"]');
    await ollama.locator('.model-row-not-ready').waitFor({timeout: WAIT_MS});

    await ollama.locator('button', {hasText: 'Get Ollama'}).click();
    // The stand-in's file is made by its shell before the line is written.
    const opened = () => (fs.existsSync(run.opened) ? fs.readFileSync(run.opened, 'utf8') : '');
    const until = Date.now() + WAIT_MS;
    while (!opened().endsWith('\n') && Date.now() < until) await page.waitForTimeout(50);
    assert.equal(opened(), 'https://ollama.com/download\n');

    await ollama.locator('button', {hasText: 'Start Ollama'}).click();
    // The row is read again once the started server has had its moment.
    const running = page.locator('#model-rows li[data-provider="ollama"] .model-row-detail', {hasText: 'running, no models pulled'});
    await running.waitFor({timeout: WAIT_MS});
    assert.equal(fs.readFileSync(run.served, 'utf8'), 'serve\n');

    const row = page.locator('#model-rows li[data-provider="ollama"]');
    const field = row.locator('input[aria-label="Ollama model to download"]');
    assert.equal(await field.inputValue(), 'qwen3:4b-instruct', 'the model the row suggests');
    await field.fill('two words');
    await row.locator('button', {hasText: 'Download'}).click();
    await page.locator('#models-status', {hasText: 'which model?'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.fake.pulls, [], 'a refused name asks the server nothing');

    await field.fill('qwen3:4b-instruct');
    await row.locator('button', {hasText: 'Download'}).click();
    // Start Ollama's box, done and without lines, stays under the row until
    // the download's call answers and its own box takes the place.
    await row.locator('.job[data-state="done"]', {hasText: 'pulling manifest'}).waitFor({timeout: WAIT_MS});
    // A line whose share is the same as the last one's adds nothing.
    assert.equal(await row.locator('.job-lines').textContent(), 'pulling manifest\ndownloading\nsuccess\n');
    assert.deepEqual(run.fake.pulls, [{model: 'qwen3:4b-instruct', stream: true}]);
    assert.deepEqual(run.browser.problems, []);
  });
});
