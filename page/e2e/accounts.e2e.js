// The saved model accounts of the Models view in Chromium against the real
// program (under scripts/keyring-session, as the models test): a Claude
// account signs in through a scripted `claude` whose sign-in waits for the
// test, so its lines show while it runs; it turns active with the e-mail it
// signed in as and is renamed. The tool's own row signs in the same way, and
// Cancel ends its sign-in. An OpenAI account, checked by the loopback
// fake of the provider, refuses a new key it does not take and stays as it
// was; Reconnect and then a good key make it active again. A Codex account
// signs in through a scripted `codex` and shows its usage from the tool's
// scripted app server. Removing the first two leaves their rows gone and two
// tombstones in accounts.json.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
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

const CLAUDE_EMAIL = 'person@example.com';
const CODEX_EMAIL = 'codex.person@example.com';

// Signs in once the file `go` exists (for 20 s at most) and writes who signed
// in into the account's home, which its status then reads and its sign-out
// takes away.
function claudeScript(go) {
  return `home="\${CLAUDE_CONFIG_DIR:-$HOME/.claude}"
case "$1 $2" in
"auth login") [ "$3" = --claudeai ] || exit 2
  echo "Opening the sign-in page."
  n=0
  while [ ! -f "${go}" ]; do n=$((n+1)); [ $n -lt 200 ] || { echo "The test never let it go."; exit 1; }; sleep 0.1; done
  mkdir -p "$home"; echo "${CLAUDE_EMAIL}" > "$home/signed-in"; echo "Signed in." ;;
"auth status") [ -f "$home/signed-in" ] || { echo '{"loggedIn":false}'; exit 1; }
  printf '{"loggedIn":true,"authMethod":"claude.ai","email":"%s"}\\n' "$(cat "$home/signed-in")" ;;
"auth logout") rm -f "$home/signed-in" ;;
*) exit 2 ;;
esac`;
}

// Its sign-in and status as the real one's, and an app server that answers
// who signed in, the usage of one window and nothing else.
const CODEX_SCRIPT = `home="\${CODEX_HOME:-$HOME/.codex}"
case "$1" in
login) if [ "$2" = status ]; then
    [ -f "$home/signed-in" ] && echo "Logged in using ChatGPT" || { echo "Not logged in"; exit 1; }
  else
    echo "${CODEX_EMAIL}" > "$home/signed-in"; echo "Successfully logged in"
  fi ;;
app-server) while IFS= read -r line; do
    id=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\\([0-9]*\\),"method":.*/\\1/p')
    method=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":[0-9]*,"method":"\\([^"]*\\)".*/\\1/p')
    [ -n "$id" ] || continue
    case "$method" in
    initialize) printf '{"id":%s,"result":{}}\\n' "$id" ;;
    account/read) printf '{"id":%s,"result":{"account":{"type":"chatgpt","email":"%s"}}}\\n' "$id" "$(cat "$home/signed-in")" ;;
    account/rateLimits/read) printf '{"id":%s,"result":{"rateLimits":{"planType":"plus","primary":{"usedPercent":37,"windowDurationMins":300,"resetsAt":1900000000}}}}\\n' "$id" ;;
    *) printf '{"id":%s,"error":{"code":-32601,"message":"not here"}}\\n' "$id" ;;
    esac
  done ;;
*) exit 2 ;;
esac`;

// The accounts file of the program's home, wherever the home keeps it.
function accountsFile(root) {
  const found = fs.readdirSync(root, {recursive: true}).find((name) => path.basename(String(name)) === 'accounts.json');
  assert.ok(found, `no accounts.json under ${root}`);
  return JSON.parse(fs.readFileSync(path.join(root, String(found)), 'utf8'));
}

describe("the Models view's saved accounts", () => {
  const run = {};
  before(async () => {
    assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs under scripts/keyring-session');
    const tools = temporaryFolder('qiv-tools-');
    run.go = path.join(tools, 'go');
    run.fake = await fakeOpenAi();
    run.program = await startProgram({
      script: demoScript,
      delayMs: 0,
      env: {
        OPENAI_BASE_URL: `http://127.0.0.1:${run.fake.server.address().port}/v1`,
        OPENAI_API_KEY: '',
        ANTHROPIC_API_KEY: '',
        OPENCODE_GO_API_KEY: '',
        QIV_CLAUDE_BIN: scriptedTool(tools, 'claude', claudeScript(run.go)),
        QIV_CODEX_BIN: scriptedTool(tools, 'codex', CODEX_SCRIPT),
        OLLAMA_HOST: await closedAddress(),
      },
    });
    run.browser = await openBrowser();
    run.page = await openWorkspace(run.browser, run.program.address);
    await run.page.click('#models-open');
    run.rows = run.page.locator('#model-accounts li.account-row');
    run.status = run.page.locator('#models-status');
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    run.fake?.server.close();
  });

  // Adds an account of `provider` (with `key`, when given) and answers its row.
  async function add(provider, key) {
    const form = run.page.locator('#account-add');
    const before = await run.rows.count();
    await form.locator('select').selectOption(provider);
    if (key) await form.locator('input[type="password"]').fill(key);
    await form.locator('button', {hasText: 'Add account'}).click();
    await run.rows.nth(before).waitFor({timeout: WAIT_MS});
    const id = await run.rows.nth(before).getAttribute('data-account');
    return run.page.locator(`#model-accounts li[data-account="${id}"]`);
  }

  test('a Claude account signs in through its tool, shows the lines, turns active as the e-mail and is renamed', async () => {
    const claude = await add('claude');
    assert.equal(await claude.locator('.account-state').textContent(), 'reconnecting');
    assert.equal(await claude.locator('.account-name').textContent(), 'Account 2');

    await claude.locator('button', {hasText: 'Sign in'}).click();
    const job = claude.locator('.job');
    await job.locator('.job-lines', {hasText: 'Opening the sign-in page.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await job.getAttribute('data-state'), 'running');
    assert.equal(await job.locator('button', {hasText: 'Cancel'}).count(), 1);
    fs.writeFileSync(run.go, '');
    await claude.locator('.job[data-state="done"]').waitFor({timeout: WAIT_MS});
    assert.match(await job.locator('.job-lines').textContent(), /Opening the sign-in page\.\nSigned in\.\n/);
    assert.equal(await job.locator('button', {hasText: 'Cancel'}).count(), 0);
    await claude.locator('.account-state', {hasText: 'active'}).waitFor({timeout: WAIT_MS});
    assert.equal(await claude.locator('.account-name').textContent(), CLAUDE_EMAIL);

    // A name the host refuses stays in its field to be mended.
    const long = 'n'.repeat(81);
    const field = claude.locator('.account-rename input');
    await field.fill(long);
    await claude.locator('button', {hasText: 'Rename'}).click();
    await run.page.locator('#models-status', {hasText: 'Use a name of 1 to 80 characters.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await field.inputValue(), long);
    assert.equal(await claude.locator('.account-name').textContent(), CLAUDE_EMAIL);

    await field.fill('Personal');
    await claude.locator('button', {hasText: 'Rename'}).click();
    await claude.locator('.account-name', {hasText: 'Personal'}).waitFor({timeout: WAIT_MS});
    const [saved] = await run.program.call('model_accounts');
    assert.deepEqual([saved.name, saved.identity, saved.state], ['Personal', CLAUDE_EMAIL, 'active']);
  });

  test("the tool's own row signs its tool in through its step, and Cancel ends a sign-in with nothing changed", async () => {
    fs.rmSync(run.go);
    const tool = run.page.locator('#model-rows li[data-provider="claude"]');
    await tool.locator('.model-row-not-ready').waitFor({timeout: WAIT_MS});
    await tool.locator('button', {hasText: 'Sign in'}).click();
    await tool.locator('.job-lines', {hasText: 'Opening the sign-in page.'}).waitFor({timeout: WAIT_MS});
    await tool.locator('.job button', {hasText: 'Cancel'}).click();
    await tool.locator('.job[data-state="failed"]').waitFor({timeout: WAIT_MS});
    await run.page.locator('#models-status', {hasText: 'Sign-in cancelled.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await tool.locator('.model-row-not-ready').count(), 1);

    await tool.locator('button', {hasText: 'Sign in'}).click();
    await tool.locator('.job-lines', {hasText: 'Opening the sign-in page.'}).waitFor({timeout: WAIT_MS});
    fs.writeFileSync(run.go, '');
    await tool.locator('.job[data-state="done"]').waitFor({timeout: WAIT_MS});
    await tool.locator('.model-row-ready').waitFor({timeout: WAIT_MS});
    assert.equal(await tool.locator('.model-row-identity').textContent(), CLAUDE_EMAIL);
    assert.equal(await tool.locator('button', {hasText: 'Sign in'}).count(), 0, 'a signed-in tool has no step');
  });

  test('an OpenAI account refuses a new key the provider does not take, and Reconnect with a good key makes it active again', async () => {
    const openai = await add('openai', GOOD_KEY);
    await openai.locator('.account-state', {hasText: 'active'}).waitFor({timeout: WAIT_MS});
    const name = await openai.locator('.account-name').textContent();
    const field = openai.locator('.account-key input');

    await field.fill(BAD_KEY);
    await openai.locator('button', {hasText: 'New key'}).click();
    await run.page.locator('#models-status', {hasText: 'That key was not accepted.'}).waitFor({timeout: WAIT_MS});
    assert.equal(await field.inputValue(), '', 'the key field is cleared whatever the answer');
    assert.equal(await openai.locator('.account-state').textContent(), 'active');
    assert.equal(await openai.locator('.account-name').textContent(), name);

    await openai.locator('button', {hasText: 'Reconnect'}).click();
    await openai.locator('.account-state', {hasText: 'reconnecting'}).waitFor({timeout: WAIT_MS});
    await field.fill(GOOD_KEY);
    await openai.locator('button', {hasText: 'New key'}).click();
    await openai.locator('.account-state', {hasText: 'active'}).waitFor({timeout: WAIT_MS});
    assert.equal(await field.inputValue(), '');
    assert.equal(await run.status.textContent(), '');
    const shown = await run.page.content();
    assert.ok(!shown.includes(GOOD_KEY) && !shown.includes(BAD_KEY), 'no key in the page');
  });

  test("a Codex account signs in and shows a window's share used from its app server", async () => {
    const codex = await add('codex');
    await codex.locator('button', {hasText: 'Sign in'}).click();
    await codex.locator('.job[data-state="done"]').waitFor({timeout: WAIT_MS});
    await codex.locator('.account-state', {hasText: 'active'}).waitFor({timeout: WAIT_MS});
    assert.equal(await codex.locator('.account-name').textContent(), CODEX_EMAIL);

    await codex.locator('button', {hasText: 'Usage'}).click();
    const window = codex.locator('.account-usage li');
    await window.first().waitFor({timeout: WAIT_MS});
    assert.equal(await window.count(), 1);
    assert.match(await window.textContent(), /^37% used over 5 h, resets /);

    // The tool's own sign-in reports its usage the same way.
    const tool = run.page.locator('#model-rows li[data-provider="codex"]');
    await tool.locator('button', {hasText: 'Usage'}).click();
    await tool.locator('.account-usage li', {hasText: '37% used over 5 h, resets '}).waitFor({timeout: WAIT_MS});
    assert.equal(await run.page.locator('#models-status').textContent(), '');
  });

  test('Remove asks first; the removed accounts leave the list and stay in accounts.json as tombstones', async () => {
    const listed = await run.program.call('model_accounts');
    const gone = listed.filter((account) => account.provider !== 'codex').map((account) => account.id);
    assert.equal(gone.length, 2);
    for (const id of gone) {
      const row = run.page.locator(`#model-accounts li[data-account="${id}"]`);
      await row.locator('button', {hasText: 'Remove'}).click();
      await row.locator('.account-ask button', {hasText: 'Keep'}).click();
      assert.equal(await row.locator('.account-ask').isVisible(), false);
      await row.locator('button', {hasText: 'Remove'}).click();
      await row.locator('.account-ask button', {hasText: 'Yes'}).click();
      await row.waitFor({state: 'detached', timeout: WAIT_MS});
    }
    assert.equal(await run.rows.count(), 1);
    assert.deepEqual((await run.program.call('model_accounts')).map((account) => account.provider), ['codex']);
    const tombstones = accountsFile(run.program.root).filter((account) => account.removed === true);
    assert.deepEqual(tombstones.map((account) => account.id).sort(), [...gone].sort());
    assert.deepEqual(run.browser.problems, []);
  });
});
