// Other computers in the page: a second qiv-desktop served with saved access
// tokens stands for another computer; its /pair gives a one-time code, the
// person types its address and the code, the computer is listed as linked,
// and "Remove here only" takes it away again. A wrong code says so. A
// computer typed as an ssh host that cannot be reached says why, and one
// whose host key ssh does not know offers the Terminal that asks, where the
// person answers ssh and then sets the computer up again. A chat held
// there picks among that computer's models, sends it a key, shows how many
// files changed in its copy and brings them back, file by file as chosen.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  GOOD_KEY,
  WAIT_MS,
  demoScript,
  fakeOpenAi,
  openBrowser,
  openWorkspace,
  sendMessage,
  startProgram,
  startSavedRuntime,
  temporaryFolder,
} from './support.js';

// The other computer's runtime, with the token `desk` made by the token
// command. Its keys are sealed in its home, and its OpenAI key checks reach
// `openAi`.
function otherRuntime(openAi) {
  return startSavedRuntime({
    env: {
      OPENAI_BASE_URL: openAi,
      OPENAI_API_KEY: '',
      DBUS_SESSION_BUS_ADDRESS: undefined,
      DISPLAY: undefined,
      WAYLAND_DISPLAY: undefined,
      QIV_SECRETS_KEY: undefined,
    },
  });
}

describe('other computers', () => {
  const run = {};
  before(async () => {
    run.fake = await fakeOpenAi();
    run.peer = await otherRuntime(`http://127.0.0.1:${run.fake.server.address().port}/v1`);
    run.program = await startProgram({script: demoScript, delayMs: 0, model: 'mock:demo', env: {OPENAI_API_KEY: ''}});
    // Files the copy takes along, to be changed on either side.
    run.folder = await run.program.projectFolder();
    fs.writeFileSync(path.join(run.folder, 'notes.txt'), 'notes\n');
    fs.writeFileSync(path.join(run.folder, 'plan.txt'), 'plan\n');
    run.browser = await openBrowser();
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
    await run.peer?.stop();
    run.fake?.server.close();
  });

  test('a computer added by its address and a code is listed linked and removed here only', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const view = page.locator('#computers');
    await view.locator('.computer-target').fill(`${run.peer.origin}/`);
    await view.locator('.computer-code').fill('000000');
    await view.locator('.computer-add button[type=submit]').click();
    await page.waitForFunction(
      () => document.querySelector('#computers .computers-status')?.textContent.startsWith('That code did not work.'),
      null,
      {timeout: WAIT_MS},
    );

    await view.locator('.computer-target').fill(`${run.peer.origin}/`);
    await view.locator('.computer-code').fill(await run.peer.pairingCode());
    await view.locator('.computer-add button[type=submit]').click();
    const row = view.locator('li.computer[data-name="127.0.0.1"]');
    await row.waitFor({timeout: WAIT_MS});
    assert.equal(await view.locator('.computers-status').textContent(), '127.0.0.1 is linked.');
    assert.equal(await row.locator('.computer-target-text').textContent(), ` ${run.peer.origin}`);
    // Its link's watcher reaches the other runtime with the kept session.
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const listed = await run.program.call('computers');
      if (listed.computers[0]?.state === 'ok') break;
      assert.ok(Date.now() < deadline, 'the link never answered');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }

    await row.locator('.computer-remove-here').click();
    await row.waitFor({state: 'detached', timeout: WAIT_MS});
    // The list may be drawn again by the host's notice before the removal's own answer says so.
    await page.waitForFunction(
      () => document.querySelector('#computers .computers-status')?.textContent === '127.0.0.1 is removed.',
      null,
      {timeout: WAIT_MS},
    );
    assert.deepEqual((await run.program.call('computers')).computers, []);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a computer set up over ssh tells its steps and then what failed', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const view = page.locator('#computers');
    await view.locator('.computer-target').fill('nohost.invalid');
    await view.locator('.computer-add button[type=submit]').click();
    await page.waitForFunction(
      () => document.querySelector('#computers .computers-status')?.textContent.startsWith('nohost.invalid: Could not reach nohost.invalid: '),
      null,
      {timeout: WAIT_MS},
    );
    // ssh needs nothing of the person here: no Terminal is offered.
    assert.equal(await view.locator('.computer-answer').count(), 0);
    assert.deepEqual((await run.program.call('computers')).computers, []);
    assert.deepEqual(run.browser.problems, []);
  });

  test('a set-up whose ssh does not know the host key offers a Terminal that answers it', async () => {
    // An ssh that reads its settings as the real one does and knows no host
    // key. On a terminal it notes its command, asks as ssh asks and notes
    // the answer; once answered, the next set-up is refused its login.
    const bin = temporaryFolder('qiv-fake-ssh-');
    const asked = path.join(bin, 'asked');
    const answered = path.join(bin, 'answered');
    fs.writeFileSync(
      path.join(bin, 'ssh'),
      '#!/bin/sh\n' +
        'for a in "$@"; do [ "$a" = -G ] && exec /usr/bin/ssh "$@"; done\n' +
        'if [ -t 0 ]; then\n' +
        `  printf '%s\\n' "$@" > '${asked}'\n` +
        "  printf 'The authenticity of host box.test cannot be established.\\r\\n'\n" +
        "  printf 'Are you sure you want to continue connecting (yes/no)? '\n" +
        `  read reply; printf '%s\\n' "$reply" > '${answered}'; exit 0\n` +
        'fi\n' +
        `if [ -f '${answered}' ]; then printf 'box.test: Permission denied (publickey).\\r\\n' >&2; exit 255; fi\n` +
        "printf 'No ED25519 host key is known for box.test and you have requested strict checking.\\r\\n' >&2\n" +
        "printf 'Host key verification failed.\\r\\n' >&2\nexit 255\n",
      {mode: 0o755},
    );
    const program = await startProgram({script: demoScript, delayMs: 0, model: 'mock:demo', env: {PATH: `${bin}:${process.env.PATH}`}});
    let page;
    try {
      page = await openWorkspace(run.browser, program.address);
      const view = page.locator('#computers');
      await view.locator('.computer-target').fill('box.test');
      await view.locator('.computer-add button[type=submit]').click();
      const answer = view.locator('.computers-status .computer-answer');
      await answer.waitFor({timeout: WAIT_MS});
      assert.equal(
        await view.locator('.computers-status').textContent(),
        'box.test: Could not reach box.test: Host key verification failed. Answer in a Terminal',
      );
      await answer.click();
      await page.waitForFunction(
        () => document.querySelector('#computers .computers-status')?.textContent ===
          'A Terminal asks what box.test needs. Add it again once it is answered.',
        null,
        {timeout: WAIT_MS},
      );
      // The Terminal ran ssh on its pseudo-terminal, free to ask the person.
      const deadline = Date.now() + WAIT_MS;
      // The stand-in's shell makes the file before its lines are written.
      while (!fs.existsSync(asked) || !fs.readFileSync(asked, 'utf8').endsWith('\n')) {
        assert.ok(Date.now() < deadline, 'the Terminal never ran ssh');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      const args = fs.readFileSync(asked, 'utf8').trim().split('\n');
      assert.deepEqual(args.slice(-3), ['--', 'box.test', 'true']);
      assert.ok(!args.includes('BatchMode=yes'), 'the person can answer it');
      assert.deepEqual((await program.call('computers')).computers, []);

      // The page's Terminal shows ssh's question; what the person types
      // there reaches ssh.
      const terminal = page.locator('.computer-terminal');
      await terminal.waitFor({state: 'visible', timeout: WAIT_MS});
      await page.waitForFunction(
        () => [...document.querySelectorAll('.computer-terminal .xterm-rows > div')].some((row) =>
          row.textContent.includes('Are you sure you want to continue connecting')),
        null,
        {timeout: WAIT_MS},
      );
      await terminal.locator('.terminal-screen').click();
      await page.keyboard.type('yes');
      await page.keyboard.press('Enter');
      while (!fs.existsSync(answered) || !fs.readFileSync(answered, 'utf8').endsWith('\n')) {
        assert.ok(Date.now() < deadline + WAIT_MS, 'ssh never heard the answer');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.equal(fs.readFileSync(answered, 'utf8'), 'yes\n');

      // Once ssh ends, the set-up is tried again from the Terminal, and this
      // time ends where the fake ssh stops it.
      const again = terminal.locator('.computer-again');
      await again.waitFor({state: 'visible', timeout: WAIT_MS});
      assert.equal(await terminal.locator('.terminal-status').textContent(), 'The Terminal has ended.');
      assert.equal(await again.textContent(), 'Set up box.test again');
      await again.click();
      await page.waitForFunction(
        () => document.querySelector('#computers .computers-status')?.textContent.includes('Permission denied'),
        null,
        {timeout: WAIT_MS},
      );
      assert.equal(await terminal.isVisible(), false);
      assert.deepEqual(run.browser.problems, []);
    } finally {
      // Closed first: a page left open would keep calling the stopped program.
      await page?.close();
      await program.stop();
      fs.rmSync(bin, {recursive: true, force: true});
    }
  });

  test('a new chat started on a linked computer is held there and opened here', async () => {
    let page = await openWorkspace(run.browser, run.program.address);
    const view = page.locator('#computers');
    await view.locator('.computer-target').fill(`${run.peer.origin}/`);
    await view.locator('.computer-code').fill(await run.peer.pairingCode());
    await view.locator('.computer-add button[type=submit]').click();
    await view.locator('li.computer[data-name="127.0.0.1"]').waitFor({timeout: WAIT_MS});
    const deadline = Date.now() + WAIT_MS;
    while ((await run.program.call('computers')).computers[0]?.state !== 'ok') {
      assert.ok(Date.now() < deadline, 'the link never answered');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }

    page = await openWorkspace(run.browser, run.program.address);
    const where = page.locator('#new-chat-place');
    await where.waitFor({state: 'visible', timeout: WAIT_MS});
    assert.deepEqual(await where.locator('option').allTextContents(), ['This computer', '127.0.0.1']);
    await where.selectOption('127.0.0.1');
    await page.locator('#new-chat').click();
    let held;
    while (!held) {
      const sessions = await run.program.call('sessions', {});
      held = sessions.find((session) => session.place?.name === '127.0.0.1' && session.current);
      assert.ok(held || Date.now() < deadline + WAIT_MS, 'no chat was started on the other computer');
      if (!held) await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await page.locator(`#chat-list li.current[data-session="${held.id}"]`).waitFor({timeout: WAIT_MS});
    assert.deepEqual(run.browser.problems, []);
  });

  // Runs on the held chat the test before opened.
  test("a held chat's place: its models, a key sent there, its changes and Bring", async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const strip = page.locator('#held-place');
    const says = (selector, text) =>
      page.waitForFunction(([selector, text]) => document.querySelector(selector)?.textContent === text, [selector, text], {
        timeout: WAIT_MS,
      });
    await strip.waitFor({state: 'visible', timeout: WAIT_MS});
    const where = '127.0.0.1';
    assert.equal(await strip.locator('.held-where').textContent(), `Runs on ${where}.`);
    await says('#held-place .held-changes', `No changes on ${where}.`);

    // The picker lists the other computer's models; its OpenAI has no key yet.
    const openAiGroup = async (ready) => {
      await page.locator('#model-picker').focus();
      await page.waitForFunction(
        (ready) => [...document.querySelectorAll('#model-picker optgroup')].some(
          (group) => group.label.startsWith('OpenAI') && group.label.endsWith('(not ready)') !== ready),
        ready,
        {timeout: WAIT_MS},
      );
      await page.locator('#transcript').click();
    };
    await openAiGroup(false);
    // An empty field sends the key saved here, and none is.
    await strip.locator('.held-key-provider').selectOption('openai');
    await strip.locator('.held-key-form button[type=submit]').click();
    await says('#held-place .held-status', 'no openai key is saved here');
    await strip.locator('.held-key').fill(GOOD_KEY);
    await strip.locator('.held-key-form button[type=submit]').click();
    await says('#held-place .held-status', `OpenAI key sent to ${where}.`);
    assert.equal(await strip.locator('.held-key').inputValue(), '');
    assert.ok(run.fake.seen.some((seen) => seen.authorization === `Bearer ${GOOD_KEY}`), 'the other computer never checked the key');
    // There the key is kept and its OpenAI is ready; here it is not.
    await openAiGroup(true);
    assert.deepEqual((await run.program.call('api_keys')).saved, []);
    // Here only which key went there is kept.
    const sent = execFileSync('sqlite3', [
      '-cmd',
      '.timeout 5000',
      path.join(run.program.store, 'meta.db'),
      `SELECT json FROM records WHERE kind = 'keys_sent' AND id = '${where}'`,
    ], {encoding: 'utf8'});
    assert.deepEqual(JSON.parse(sent), {openai: crypto.createHash('sha256').update(GOOD_KEY).digest('hex')});

    // The copy there: notes.txt and plan.txt also change here, one file is added.
    const copied = findFile(run.peer.root, 'notes.txt');
    assert.ok(copied, 'the project was not copied to the other computer');
    const there = path.dirname(copied);
    fs.writeFileSync(path.join(there, 'notes.txt'), 'their notes\n');
    fs.writeFileSync(path.join(there, 'plan.txt'), 'their plan\n');
    fs.writeFileSync(path.join(there, 'theirs.txt'), 'made there\n');
    fs.writeFileSync(path.join(run.folder, 'notes.txt'), 'my notes\n');
    fs.writeFileSync(path.join(run.folder, 'plan.txt'), 'my plan\n');

    // A turn there ends and the page hears how many files changed there:
    // the three above and the agent's packing.md.
    await sendMessage(page, 'pack for me');
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      if ((await strip.locator('.held-changes').textContent()) === `4 files changed on ${where}.`) break;
      const allow = page.locator('.approval-card button', {hasText: 'Allow once'});
      if (await allow.count()) await allow.first().click().catch(() => {});
      assert.ok(Date.now() < deadline, `no change count came; it says ${await strip.locator('.held-changes').textContent()}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await page.waitForFunction(() => document.querySelectorAll('#held-place .held-both li').length === 2, null, {timeout: WAIT_MS});
    assert.deepEqual(await strip.locator('.held-both li .held-path').allTextContents(), ['notes.txt', 'plan.txt']);

    // Without a choice the files changed on both sides wait.
    const bring = async (said) => {
      await strip.locator('.held-bring').click();
      await says('#held-place .held-status', said);
    };
    await bring(`Brought 2 files from ${where}; 2 files wait for your choice.`);
    assert.equal(fs.readFileSync(path.join(run.folder, 'theirs.txt'), 'utf8'), 'made there\n');
    assert.ok(fs.existsSync(path.join(run.folder, 'packing.md')));
    assert.equal(fs.readFileSync(path.join(run.folder, 'notes.txt'), 'utf8'), 'my notes\n');
    await says('#held-place .held-changes', `2 files changed on ${where}.`);

    // Theirs for notes.txt, mine for plan.txt.
    await strip.locator('.held-both li[data-path="notes.txt"] select').selectOption('theirs');
    await strip.locator('.held-both li[data-path="plan.txt"] select').selectOption('mine');
    await bring(`Brought 1 file from ${where}; sent 1 file of yours to ${where}.`);
    assert.equal(fs.readFileSync(path.join(run.folder, 'notes.txt'), 'utf8'), 'their notes\n');
    assert.equal(fs.readFileSync(path.join(there, 'plan.txt'), 'utf8'), 'my plan\n');
    assert.equal(fs.readFileSync(path.join(run.folder, 'plan.txt'), 'utf8'), 'my plan\n');
    await says('#held-place .held-changes', `No changes on ${where}.`);
    await page.waitForFunction(() => document.querySelectorAll('#held-place .held-both li').length === 0, null, {timeout: WAIT_MS});
    await bring(`Nothing to bring from ${where}.`);

    // A model of that computer's list is the chat's once it took it.
    await page.locator('#model-picker').focus();
    await page.locator('#model-picker').selectOption('openai:gpt-5');
    await says('#model-label', 'openai gpt-5');
    assert.equal((await run.program.call('summary')).model, 'openai gpt-5');

    // A large Bring is put to the person first; declined, nothing comes.
    const big = path.join(there, 'big.bin');
    fs.writeFileSync(big, '');
    fs.truncateSync(big, 600 * 1_048_576);
    const asked = new Promise((resolve) => page.once('dialog', (dialog) => dialog.dismiss().then(() => resolve(dialog.message()))));
    await strip.locator('.held-bring').click();
    assert.equal(await asked, `Bring 1 files (600 MB) of changes from ${where}?`);
    await says('#held-place .held-status', '');
    assert.equal(await strip.locator('.held-bring').isDisabled(), false);
    assert.equal(fs.existsSync(path.join(run.folder, 'big.bin')), false);
    fs.rmSync(big);
    assert.deepEqual(run.browser.problems, []);
  });

  // Runs on the held chat and the copy the tests before made. The page
  // shows this computer's chat, its Files view open on a file; a Bring of
  // the held chat, asked for by its session, changes that file.
  test('a file open in the Files view shows what a Bring brought into it', async () => {
    const sessions = await run.program.call('sessions', {});
    const held = sessions.find((session) => session.place?.name === '127.0.0.1');
    const local = sessions.find((session) => !session.place);
    assert.ok(held && local, 'the chats of the tests before are not there');
    // The pages the tests before left open hold the browser's few
    // connections to the program with their event streams.
    for (const open of run.browser.context.pages()) await open.close();
    const page = await openWorkspace(run.browser, run.program.address);
    await page.locator(`#chat-list li[data-session="${local.id}"] button`).click();
    await page.locator(`#chat-list li.current[data-session="${local.id}"]`).waitFor({timeout: WAIT_MS});
    await page.click('a.view-link[data-view="files"]');
    const files = page.locator('#view-files');
    await files.locator('li.file-entry[data-path="theirs.txt"] > button').click();
    const shows = (text) =>
      page.waitForFunction((text) => document.querySelector('#view-files .file-text')?.textContent === text, text, {
        timeout: WAIT_MS,
      });
    await shows('made there\n');

    const there = path.dirname(findFile(run.peer.root, 'theirs.txt'));
    fs.writeFileSync(path.join(there, 'theirs.txt'), 'changed there\n');
    const brought = await run.program.call('place_bring', {session: held.id});
    assert.deepEqual(brought, {written: ['theirs.txt'], deleted: [], refused: [], kept_mine: [], waiting: []});
    assert.equal(fs.readFileSync(path.join(run.folder, 'theirs.txt'), 'utf8'), 'changed there\n');
    // The open file is read again without the person asking.
    await shows('changed there\n');
    assert.deepEqual(run.browser.problems, []);
  });
});

// The first file named `name` under `folder`, searched depth first.
function findFile(folder, name) {
  for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
    const full = path.join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return full;
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    }
  }
  return null;
}
