// The record button of the message box with a fake microphone that plays a
// sentence espeak-ng spoke: the page asks in its order, sends 16 kHz mono
// 16-bit chunks every 700 ms, shows the speech model's download, sends a
// chunk whose answer was lost again with the same bytes, and puts the
// finished text into the message box. The dictation calls are answered by
// the test's own routing (no speech model is here); every other call goes
// to the served program.
import {after, before, describe, test} from 'node:test';
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {WAIT_MS, openBrowser, openWorkspace, startProgram, temporaryFolder, writeScript} from './support.js';

const SAID = 'please open the project notes';
const HEARD = 'Please open the project notes.';

// The sentence as a 16 kHz mono 16-bit WAV, the microphone's input.
function spokenWav(folder) {
  const said = path.join(folder, 'said.wav');
  const wav = path.join(folder, 'microphone.wav');
  execFileSync('espeak-ng', ['-w', said, SAID]);
  execFileSync('sox', [said, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', wav, 'pad', '0.3', '0.3']);
  return wav;
}

// Answers the dictation calls as a runtime whose model is still downloading
// for the first status calls, and keeps what the page sent.
function answerDictation(page) {
  const seen = [];
  let statuses = 0;
  let lostOnce = false;
  page.route('**/rpc', async (route) => {
    const {method, params} = route.request().postDataJSON() ?? {};
    if (typeof method !== 'string' || !method.startsWith('dictation_')) return route.continue();
    seen.push({method, params, ms: Date.now()});
    const answer = (result) => route.fulfill({contentType: 'application/json', body: JSON.stringify({ok: true, result})});
    switch (method) {
      case 'dictation_status':
        statuses += 1;
        return answer(statuses <= 3 ? {status: 'downloading', downloaded: 10, total: 100, runtime: 'rt-test'}
          : {status: 'ready', runtime: 'rt-test'});
      case 'dictation_begin':
        return answer({id: 'u-1', runtime: 'rt-test', max_bytes: 15_360_000, chunk_bytes: 262_144});
      case 'dictation_chunk':
        // The second chunk's first answer is lost on the way.
        if (params.index === 1 && !lostOnce) {
          lostOnce = true;
          return route.abort('failed');
        }
        return answer({next: params.index + 1});
      case 'dictation_preview':
        return answer({text: 'please open'});
      case 'dictation_finish':
        return answer({text: HEARD});
      default:
        return answer({cancelled: true});
    }
  });
  return seen;
}

describe('dictation from the message box', () => {
  const run = {};
  before(async () => {
    const folder = temporaryFolder('qiv-page-dictation-');
    run.program = await startProgram({script: writeScript(folder, [{content: 'Nothing to do.'}]), delayMs: 5});
    run.browser = await openBrowser({
      args: ['--use-fake-device-for-media-stream', `--use-fake-ui-for-media-stream`,
        `--use-file-for-fake-audio-capture=${spokenWav(folder)}`, '--autoplay-policy=no-user-gesture-required'],
    });
  });
  after(async () => {
    await run.browser?.close();
    await run.program?.stop();
  });

  test('what the microphone heard goes in order and its text lands in the message box', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const seen = answerDictation(page);
    await page.fill('#input', 'Dear team,');
    const record = page.locator('#record');
    await record.click();
    await page.locator('#dictation', {hasText: 'Downloading speech model'}).waitFor({timeout: WAIT_MS});
    await page.locator('#record[aria-pressed="true"]:not([disabled])').waitFor({timeout: WAIT_MS});
    const started = Date.now();
    // Until a preview has been asked for, three seconds in at the least.
    const deadline = started + WAIT_MS;
    while (Date.now() < deadline && (Date.now() - started < 3_000 || !seen.some((c) => c.method === 'dictation_preview'))) {
      await page.waitForTimeout(100);
    }
    await record.click();
    const stopped = Date.now();
    await page.waitForFunction((want) => document.getElementById('input').value === want, `Dear team, ${HEARD}`, {
      timeout: WAIT_MS,
    });
    assert.equal(await record.getAttribute('aria-pressed'), 'false');

    const methods = seen.map((c) => c.method);
    assert.deepEqual(methods.slice(0, 2), ['dictation_status', 'dictation_begin']);
    // The status is watched while finishing too, so one may come after it.
    assert.equal(methods.filter((m) => m !== 'dictation_status').at(-1), 'dictation_finish');
    assert.ok(methods.includes('dictation_preview'), methods.join(' '));
    assert.ok(seen.every((c) => c.params.place === ''), 'every call names this computer');
    assert.ok(seen.slice(2).every((c) => c.params.runtime === 'rt-test'), 'after begin, the recording runtime');
    assert.ok(seen.filter((c) => c.method !== 'dictation_status' && c.method !== 'dictation_begin').every((c) => c.params.id === 'u-1'));

    // The chunks in order, the lost one sent again with the same bytes.
    const chunks = seen.filter((c) => c.method === 'dictation_chunk');
    const indexes = chunks.map((c) => c.params.index);
    assert.deepEqual(indexes.slice(0, 3), [0, 1, 1]);
    assert.equal(chunks[1].params.data, chunks[2].params.data);
    const kept = chunks.filter((_, i) => i !== 1);
    assert.deepEqual(kept.map((c) => c.params.index), kept.map((_, i) => i));
    const bytes = kept.map((c) => Buffer.from(c.params.data, 'base64'));
    assert.ok(bytes.every((b) => b.length > 0 && b.length <= 262_144 && b.length % 2 === 0));
    // Every 700 ms while recording (one that waited behind the chunk sent
    // again goes sooner after it).
    const gaps = kept.slice(1, -1).map((c, i) => c.ms - kept[i].ms);
    const mean = gaps.reduce((sum, gap) => sum + gap, 0) / gaps.length;
    assert.ok(gaps.length >= 2 && mean > 550 && mean < 1000, `chunks every 700 ms: ${gaps}`);
    // 16 kHz mono 16-bit: 32,000 bytes a second of recording.
    const total = bytes.reduce((sum, b) => sum + b.length, 0);
    const seconds = (stopped - started) / 1000;
    assert.ok(total > 0.6 * 32_000 * seconds && total < 1.4 * 32_000 * seconds + 32_000, `${total} bytes in ${seconds} s`);
    // What the microphone heard is the sentence, not silence.
    const audio = Buffer.concat(bytes);
    let loudest = 0;
    for (let at = 0; at + 1 < audio.length; at += 2) loudest = Math.max(loudest, Math.abs(audio.readInt16LE(at)));
    assert.ok(loudest > 2_000, `the loudest sample is ${loudest}`);
    // Previews only once 8,000 samples have gone.
    const firstPreview = seen.findIndex((c) => c.method === 'dictation_preview');
    const before = seen.slice(0, firstPreview).filter((c) => c.method === 'dictation_chunk');
    assert.ok(before.reduce((sum, c) => sum + Buffer.from(c.params.data, 'base64').length, 0) >= 16_000);
    assert.deepEqual(run.browser.problems.filter((p) => !p.includes('net::ERR_FAILED')), []);
  });

  test('a speech model whose download fails is said at once, before Stop, with the way out', async () => {
    const page = await openWorkspace(run.browser, run.program.address);
    const FAILED = 'the speech model could not be fetched (no network): connect this computer to the internet and ' +
      'dictate again, or put ggml-base.bin into /home/transcription';
    const seen = [];
    await page.route('**/rpc', async (route) => {
      const {method, params} = route.request().postDataJSON() ?? {};
      if (typeof method !== 'string' || !method.startsWith('dictation_')) return route.continue();
      seen.push({method, params});
      const answer = (result) => route.fulfill({contentType: 'application/json', body: JSON.stringify({ok: true, result})});
      if (method === 'dictation_begin') return answer({id: 'u-2', runtime: 'rt-test', max_bytes: 15_360_000, chunk_bytes: 262_144});
      if (method === 'dictation_status') {
        // Not installed when asked first; the download begun with the
        // recording fails.
        const begun = seen.some((c) => c.method === 'dictation_begin');
        return answer(begun ? {status: 'failed', error: FAILED, runtime: 'rt-test'} : {status: 'not-installed', runtime: 'rt-test'});
      }
      if (method === 'dictation_chunk') return answer({next: params.index + 1});
      return answer({cancelled: true});
    });
    await page.click('#record');
    await page.locator('#dictation', {hasText: FAILED}).waitFor({timeout: WAIT_MS});
    assert.equal(await page.locator('#record').getAttribute('aria-pressed'), 'false', 'the recording ended by itself');
    assert.equal(await page.locator('#record').textContent(), 'Dictate');
    assert.ok(seen.some((c) => c.method === 'dictation_cancel' && c.params.id === 'u-2'), 'the upload is given up');
    assert.ok(!seen.some((c) => c.method === 'dictation_finish'));
  });

  test('a page that can use no microphone says so and opens no upload', async () => {
    const page = await run.browser.newPage();
    await page.addInitScript(() => {
      Object.defineProperty(navigator, 'mediaDevices', {value: undefined});
    });
    await page.goto(run.program.address);
    await page.waitForSelector('#title:not(:empty)', {timeout: WAIT_MS});
    const seen = answerDictation(page);
    await page.click('#record');
    await page.locator('#dictation', {hasText: 'This page cannot use a microphone here.'}).waitFor({timeout: WAIT_MS});
    assert.deepEqual(seen, []);
    assert.equal(await page.locator('#record').getAttribute('aria-pressed'), 'false');
  });
});
